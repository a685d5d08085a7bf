// The adapter over /dev/net/tun (IFF_TUN | IFF_NO_PI, and IFF_VNET_HDR with
// offloads): the kernel's own driver, so there is no library signature to
// check.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <boost/asio.hpp>

#include "base/log.h"
#include "platform/tun_device.h"
#include "platform/tun_offload.h"

TESSARIN_LOGGER("tessarin::platform::tun_device");

namespace tessarin::platform {
namespace {

namespace asio = boost::asio;

std::string errno_text(const char* what, int err) {
  return fmt::format("{}: {} (code: {})", what, std::strerror(err), err);
}

// With offloads on, one read takes a frame of up to 64 KB (virtio-net header
// and a TCP super-packet); it is cut into packets that later reads hand out
// without a system call. Writes go out with an empty header in front.
// System calls are tried first; the reactor is only asked to wait when the
// device has nothing to read or no room to write.
class LinuxTunDevice final : public TunDevice {
 public:
  // `fds`: the adapter's queues.
  LinuxTunDevice(asio::any_io_executor ex, std::vector<int> fds, std::string name, bool vnet)
      : stream_(ex, fds.front()), name_(std::move(name)), vnet_(vnet) {
    if (vnet_) frame_.resize(kMaxTunFrame);
    for (size_t i = 1; i < fds.size(); ++i) {
      more_.push_back(std::make_unique<asio::posix::stream_descriptor>(ex, fds[i]));
    }
    writes_.push_back({&stream_, {}, {}});
    for (auto& q : more_) writes_.push_back({q.get(), {}, {}});
  }

  const std::string& name() const override { return name_; }

  asio::awaitable<Result<size_t>> read_packet(std::span<uint8_t> window) override {
    if (!vnet_) co_return co_await read_once(stream_, window);
    while (next_ == split_.segments.size()) {
      auto n = co_await read_once(stream_, frame_);
      if (!n || *n == 0) co_return n;
      next_ = 0;
      if (auto r = split_tun_frame(std::span(frame_).first(*n), split_); !r) {
        logger().debug("adapter {} frame dropped: {}", name_, r.error());
      }
    }
    const auto [at, len] = split_.segments[next_++];
    const size_t n = std::min(len, window.size());
    std::memcpy(window.data(), split_.out.data() + at, n);
    co_return n;
  }

  asio::awaitable<Result<void>> write_packet(std::span<const uint8_t> packet) override {
    if (!vnet_) co_return co_await write_raw(writes_[0], {}, packet);
    co_return co_await write_raw(writes_[0], kPlainHdr, packet);
  }

  asio::awaitable<Result<void>> write_packets(std::span<const std::span<const uint8_t>> packets) override {
    co_return co_await write_packets_to(0, packets);
  }

  size_t write_queues() const override { return writes_.size(); }

  asio::awaitable<Result<void>> write_packets_to(size_t queue,
                                                 std::span<const std::span<const uint8_t>> packets) override {
    if (queue >= writes_.size()) co_return make_error("adapter without that queue");
    auto& w = writes_[queue];
    if (!vnet_ || packets.size() < 2) {
      Result<void> first;
      const auto hdr = vnet_ ? std::span<const uint8_t>(kPlainHdr) : std::span<const uint8_t>();
      for (const auto& p : packets) {
        auto r = co_await write_raw(w, hdr, p);
        if (!r && first) first = std::move(r);
      }
      co_return first;
    }
    coalesce_tun_packets(packets, w.joined);
    Result<void> first;
    for (const auto& [at, len] : w.joined.segments) {
      const auto f = std::span<const uint8_t>(w.joined.out).subspan(at, len);
      auto r = co_await write_raw(w, f.first(kVnetHdrSize), f.subspan(kVnetHdrSize));
      if (!r && first) first = std::move(r);
    }
    co_return first;
  }

  bool reads_frames() const override { return vnet_; }

  // A reader uses either read_packet or read_frame, never both.
  asio::awaitable<Result<size_t>> read_frame(std::span<uint8_t> window) override {
    co_return co_await read_once(stream_, window);
  }

  size_t read_queues() const override { return 1 + more_.size(); }

  asio::awaitable<Result<size_t>> read_queue_frame(size_t queue, std::span<uint8_t> window) override {
    if (queue > more_.size()) co_return make_error("adapter without that queue");
    auto& stream = queue == 0 ? stream_ : *more_[queue - 1];
    co_return co_await read_once(stream, window);
  }

  asio::awaitable<Result<void>> write_frame(std::span<const uint8_t> hdr, std::span<const uint8_t> packet) override {
    co_return co_await write_frame_to(0, hdr, packet);
  }

  asio::awaitable<Result<void>> write_frame_to(size_t queue, std::span<const uint8_t> hdr,
                                               std::span<const uint8_t> packet) override {
    if (!vnet_ || hdr.size() != kVnetHdrSize) co_return make_error("adapter without offloads");
    if (queue >= writes_.size()) co_return make_error("adapter without that queue");
    co_return co_await write_raw(writes_[queue], hdr, packet);
  }

  bool writes_without_wait() const override { return true; }

  TryWritten try_write_packets(std::span<const std::span<const uint8_t>> packets) override {
    return try_write_packets_to(0, packets);
  }

  TryWritten try_write_packets_to(size_t queue, std::span<const std::span<const uint8_t>> packets) override {
    TryWritten out;
    if (queue >= writes_.size()) {
      out.error = make_error("adapter without that queue");
      return out;
    }
    auto& w = writes_[queue];
    // One frame holding `count` packets; false when it would wait.
    auto frame_now = [&](std::span<const uint8_t> hdr, std::span<const uint8_t> packet, size_t count) {
      auto r = try_write_raw(w, hdr, packet);
      if (r && !*r) return false;
      if (!r && out.error) out.error = std::unexpected(r.error());
      out.taken += count;
      return true;
    };
    if (!vnet_ || packets.size() < 2) {
      for (const auto& p : packets) {
        if (!frame_now(vnet_ ? std::span<const uint8_t>(kPlainHdr) : std::span<const uint8_t>(), p, 1)) break;
      }
      return out;
    }
    coalesce_tun_packets(packets, w.joined, &w.joined_runs);
    for (size_t i = 0; i < w.joined.segments.size(); ++i) {
      const auto [at, len] = w.joined.segments[i];
      const auto f = std::span<const uint8_t>(w.joined.out).subspan(at, len);
      if (!frame_now(f.first(kVnetHdrSize), f.subspan(kVnetHdrSize), w.joined_runs[i])) break;
    }
    return out;
  }

  Result<bool> try_write_frame(std::span<const uint8_t> hdr, std::span<const uint8_t> packet) override {
    return try_write_frame_to(0, hdr, packet);
  }

  Result<bool> try_write_frame_to(size_t queue, std::span<const uint8_t> hdr,
                                  std::span<const uint8_t> packet) override {
    if (!vnet_ || hdr.size() != kVnetHdrSize) return make_error("adapter without offloads");
    if (queue >= writes_.size()) return make_error("adapter without that queue");
    return try_write_raw(writes_[queue], hdr, packet);
  }

  void shutdown() override {
    shut_ = true;
    boost::system::error_code ignored;
    stream_.cancel(ignored);
    for (auto& q : more_) q->cancel(ignored);
  }

 private:
  static constexpr uint8_t kPlainHdr[kVnetHdrSize] = {};

  // One queue's writes: its one writer's scratch.
  struct WriteQueue {
    asio::posix::stream_descriptor* stream;
    TunSegments joined;
    std::vector<size_t> joined_runs;
  };

  // The header (none without offloads) and the packet with one write; false
  // when the device has no room now.
  Result<bool> try_write_raw(WriteQueue& w, std::span<const uint8_t> hdr, std::span<const uint8_t> packet) {
    iovec iov[2] = {{const_cast<uint8_t*>(hdr.data()), hdr.size()},
                    {const_cast<uint8_t*>(packet.data()), packet.size()}};
    const int first = hdr.empty() ? 1 : 0;
    for (;;) {
      // One write is one packet; the kernel takes it whole or not at all.
      if (::writev(w.stream->native_handle(), iov + first, 2 - first) >= 0) return true;
      const int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN) return false;
      return make_error(fmt::format("write to adapter {} failed: {}", name_, std::strerror(err)));
    }
  }

  asio::awaitable<Result<void>> write_raw(WriteQueue& w, std::span<const uint8_t> hdr,
                                          std::span<const uint8_t> packet) {
    for (;;) {
      auto r = try_write_raw(w, hdr, packet);
      if (!r) co_return std::unexpected(r.error());
      if (*r) co_return Result<void>{};
      boost::system::error_code ec;
      co_await w.stream->async_wait(asio::posix::descriptor_base::wait_write,
                                    asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return make_error(fmt::format("write to adapter {} failed: {}", name_, ec.message()));
    }
  }

  asio::awaitable<Result<size_t>> read_once(asio::posix::stream_descriptor& queue, std::span<uint8_t> window) {
    for (;;) {
      if (shut_) co_return size_t{0};
      const ssize_t n = ::read(queue.native_handle(), window.data(), window.size());
      if (n >= 0) co_return size_t(n);
      const int err = errno;
      if (err == EINTR) continue;
      // The adapter was removed underneath us: the stream ends.
      if (err == EBADFD || err == EIO || err == EBADF) {
        logger().info("adapter {} went away: {}", name_, std::strerror(err));
        co_return size_t{0};
      }
      if (err != EAGAIN) {
        co_return make_error(fmt::format("read from adapter {} failed: {}", name_, std::strerror(err)));
      }
      boost::system::error_code ec;
      co_await queue.async_wait(asio::posix::descriptor_base::wait_read,
                                asio::redirect_error(asio::use_awaitable, ec));
      if (shut_) co_return size_t{0};
      if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);  // the task is cancelled
      if (ec) co_return make_error(fmt::format("read from adapter {} failed: {}", name_, ec.message()));
    }
  }

  asio::posix::stream_descriptor stream_;
  std::vector<std::unique_ptr<asio::posix::stream_descriptor>> more_;  // queues 1..n-1
  std::string name_;
  std::atomic<bool> shut_{false};
  const bool vnet_;
  // Reader's side only.
  std::vector<uint8_t> frame_;
  TunSegments split_;
  size_t next_ = 0;
  // One per queue (without offloads only the first); each queue has one
  // writer at a time.
  std::vector<WriteQueue> writes_;
};

// One queue of the adapter `name` (created by the first), or an error text.
Result<int> attach_queue(const std::string& name, short flags, std::string* got_name) {
  const int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return make_error(errno_text("failed to open /dev/net/tun", errno));
  ifreq req{};
  req.ifr_flags = flags;
  std::memcpy(req.ifr_name, name.data(), name.size());
  // Attaches to an existing adapter of that name or creates it.
  if (::ioctl(fd, TUNSETIFF, &req) < 0) {
    const int err = errno;
    ::close(fd);
    return make_error(errno_text("TUNSETIFF failed", err));
  }
  if (got_name) *got_name = std::string(req.ifr_name, ::strnlen(req.ifr_name, IFNAMSIZ));
  return fd;
}

}  // namespace

Result<std::unique_ptr<TunDevice>> open_tun_device(asio::any_io_executor ex, const TunDeviceConfig& config) {
  if (config.name.size() >= IFNAMSIZ) return make_error("device tun name too long");
  if (config.name.find('/') != std::string::npos) return make_error("invalid device tun name");
  const short base = IFF_TUN | IFF_NO_PI | (config.offload ? IFF_VNET_HDR : 0);
  const size_t want = config.offload ? std::max<size_t>(config.queues, 1) : 1;
  std::string name;
  short flags = want > 1 ? short(base | IFF_MULTI_QUEUE) : base;
  auto first = attach_queue(config.name, flags, &name);
  if (!first && flags != base) {
    // An adapter of that name already open with one queue: take it as it is.
    flags = base;
    first = attach_queue(config.name, flags, &name);
  }
  if (!first) return std::unexpected(first.error());
  std::vector<int> fds{*first};
  if (config.offload) {
    // Without these the frames still carry the header, only never a super-packet.
    int hdr = kVnetHdrSize;
    if (::ioctl(fds[0], TUNSETVNETHDRSZ, &hdr) < 0) {
      logger().warn("adapter {}: TUNSETVNETHDRSZ failed: {}", name, std::strerror(errno));
    }
    if (::ioctl(fds[0], TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6 | TUN_F_TSO_ECN) < 0) {
      logger().info("adapter {}: no segmentation offload: {}", name, std::strerror(errno));
    }
  }
  while ((flags & IFF_MULTI_QUEUE) && fds.size() < want) {
    auto more = attach_queue(name, flags, nullptr);
    if (!more) {
      logger().info("adapter {}: {} queues of {}: {}", name, fds.size(), want, more.error());
      break;
    }
    fds.push_back(*more);
  }
  logger().debug("opened adapter {} with {} queues", name, fds.size());
  return std::make_unique<LinuxTunDevice>(ex, std::move(fds), std::move(name), config.offload);
}

Result<std::string> verify_driver_signature() { return std::string("trusted kernel driver"); }

}  // namespace tessarin::platform
