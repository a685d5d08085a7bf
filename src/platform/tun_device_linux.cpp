// The adapter over /dev/net/tun (IFF_TUN | IFF_NO_PI): the kernel's own
// driver, so there is no library signature to check.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <boost/asio.hpp>

#include "base/log.h"
#include "platform/tun_device.h"

TESSARIN_LOGGER("tessarin::platform::tun_device");

namespace tessarin::platform {
namespace {

namespace asio = boost::asio;

std::string errno_text(const char* what, int err) {
  return fmt::format("{}: {} (code: {})", what, std::strerror(err), err);
}

class LinuxTunDevice final : public TunDevice {
 public:
  LinuxTunDevice(asio::any_io_executor ex, int fd, std::string name)
      : stream_(ex, fd), name_(std::move(name)) {}

  const std::string& name() const override { return name_; }

  asio::awaitable<Result<size_t>> read_packet(std::span<uint8_t> window) override {
    if (shut_) co_return size_t{0};
    boost::system::error_code ec;
    const size_t n = co_await stream_.async_read_some(asio::buffer(window.data(), window.size()),
                                                      asio::redirect_error(asio::use_awaitable, ec));
    if (shut_ || ec == asio::error::eof) co_return size_t{0};
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);  // the task is cancelled
    // The adapter was removed underneath us (EBADFD/EIO): the stream ends.
    if (ec == boost::system::errc::bad_file_descriptor || ec.value() == EBADFD || ec.value() == EIO) {
      logger().info("adapter {} went away: {}", name_, ec.message());
      co_return size_t{0};
    }
    if (ec) co_return make_error(fmt::format("read from adapter {} failed: {}", name_, ec.message()));
    co_return n;
  }

  asio::awaitable<Result<void>> write_packet(std::span<const uint8_t> packet) override {
    boost::system::error_code ec;
    // One write is one packet; the kernel takes it whole or not at all.
    co_await stream_.async_write_some(asio::buffer(packet.data(), packet.size()),
                                      asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return make_error(fmt::format("write to adapter {} failed: {}", name_, ec.message()));
    co_return Result<void>{};
  }

  void shutdown() override {
    shut_ = true;
    boost::system::error_code ignored;
    stream_.cancel(ignored);
  }

 private:
  asio::posix::stream_descriptor stream_;
  std::string name_;
  std::atomic<bool> shut_{false};
};

}  // namespace

Result<std::unique_ptr<TunDevice>> open_tun_device(asio::any_io_executor ex, const TunDeviceConfig& config) {
  if (config.name.size() >= IFNAMSIZ) return make_error("device tun name too long");
  if (config.name.find('/') != std::string::npos) return make_error("invalid device tun name");
  const int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return make_error(errno_text("failed to open /dev/net/tun", errno));
  ifreq req{};
  req.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::memcpy(req.ifr_name, config.name.data(), config.name.size());
  // Attaches to an existing adapter of that name or creates it.
  if (::ioctl(fd, TUNSETIFF, &req) < 0) {
    const int err = errno;
    ::close(fd);
    return make_error(errno_text("TUNSETIFF failed", err));
  }
  std::string name(req.ifr_name, ::strnlen(req.ifr_name, IFNAMSIZ));
  logger().debug("opened adapter {}", name);
  return std::make_unique<LinuxTunDevice>(ex, fd, std::move(name));
}

Result<std::string> verify_driver_signature() { return std::string("trusted kernel driver"); }

}  // namespace tessarin::platform
