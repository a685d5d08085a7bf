// Outbound packets are invisible to a raw IP socket on Linux, so the capture
// is an AF_PACKET socket in cooked mode (the IP header first), with a kernel
// filter that passes only outgoing UDP, checked again here with the
// interface index.
#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <boost/asio.hpp>

#include "base/log.h"
#include "platform/broadcast_capture.h"

TESSARIN_LOGGER("tessarin::platform::broadcast_capture");

namespace tessarin::platform {
namespace {

namespace asio = boost::asio;

// Passes outgoing IPv4 packets of protocol UDP, whole; drops everything else.
constexpr sock_filter kOutgoingUdp[] = {
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<uint32_t>(SKF_AD_OFF + SKF_AD_PKTTYPE)),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, PACKET_OUTGOING, 0, 5),
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<uint32_t>(SKF_AD_OFF + SKF_AD_PROTOCOL)),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ETH_P_IP, 0, 3),
    BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 9),  // IPv4 protocol
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 17, 0, 1),
    BPF_STMT(BPF_RET | BPF_K, 0x40000),
    BPF_STMT(BPF_RET | BPF_K, 0),
};

class PacketSocketCapture final : public BroadcastCapture {
 public:
  PacketSocketCapture(asio::any_io_executor ex, int fd, std::vector<int> ifindexes)
      : sock_(ex, fd), ifindexes_(std::move(ifindexes)) {}

  asio::awaitable<Result<size_t>> receive(std::span<uint8_t> buf) override {
    for (;;) {
      sockaddr_ll from{};
      socklen_t from_len = sizeof(from);
      const ssize_t n = ::recvfrom(sock_.native_handle(), buf.data(), buf.size(), MSG_TRUNC,
                                   reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        boost::system::error_code ec;
        co_await sock_.async_wait(asio::posix::descriptor_base::wait_read,
                                  asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);  // the task is cancelled
        if (ec) co_return make_error(fmt::format("packet capture wait failed: {}", ec.message()));
        continue;
      }
      if (n < 0) co_return make_error(fmt::format("packet capture receive failed: {}", std::strerror(errno)));
      if (from.sll_pkttype != PACKET_OUTGOING || from.sll_protocol != htons(ETH_P_IP)) continue;
      if (std::find(ifindexes_.begin(), ifindexes_.end(), from.sll_ifindex) == ifindexes_.end()) continue;
      co_return std::min(static_cast<size_t>(n), buf.size());
    }
  }

  std::string_view backend_name() const override { return "packet_socket"; }

 private:
  asio::posix::stream_descriptor sock_;
  std::vector<int> ifindexes_;
};

}  // namespace

Result<std::unique_ptr<BroadcastCapture>> open_broadcast_capture(asio::any_io_executor ex,
                                                                 const std::vector<std::string>& interfaces) {
  std::vector<int> idx;
  for (const auto& name : interfaces) {
    if (unsigned i = ::if_nametoindex(name.c_str()); i != 0) idx.push_back(static_cast<int>(i));
  }
  if (idx.empty()) return make_error("no capture interface exists");
  // Only ETH_P_ALL taps see what the host transmits; the filter narrows it.
  const int fd = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(ETH_P_ALL));
  if (fd < 0) {
    return make_error(fmt::format("failed to open packet capture socket; CAP_NET_RAW is required: {}",
                                  std::strerror(errno)));
  }
  sock_fprog prog{static_cast<unsigned short>(std::size(kOutgoingUdp)), const_cast<sock_filter*>(kOutgoingUdp)};
  if (::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof(prog)) < 0) {
    const int err = errno;
    ::close(fd);
    return make_error(fmt::format("failed to attach packet capture filter: {}", std::strerror(err)));
  }
  logger().debug("packet capture open on {} interfaces", idx.size());
  return std::make_unique<PacketSocketCapture>(ex, fd, std::move(idx));
}

}  // namespace tessarin::platform
