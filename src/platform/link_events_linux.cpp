#include "platform/link_events.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace tessarin::platform {
namespace {
namespace asio = boost::asio;

}  // namespace

// Routes are left out: the node installs its own (a member's proxied
// subnets), and those must not read as a path coming back.
bool netlink_brings_path_back(std::span<const uint8_t> batch) {
  size_t len = batch.size();
  for (auto* h = reinterpret_cast<const nlmsghdr*>(batch.data()); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
    switch (h->nlmsg_type) {
      case RTM_NEWLINK: {
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) break;
        const auto* ifi = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
        if ((ifi->ifi_flags & IFF_UP) && (ifi->ifi_flags & IFF_RUNNING)) return true;
        break;
      }
      case RTM_NEWADDR: return true;
      default: break;
    }
  }
  return false;
}

namespace {

class LinuxLinkEvents final : public LinkEvents {
 public:
  LinuxLinkEvents(asio::any_io_executor ex, int fd) : desc_(ex, fd) {}

  asio::awaitable<Result<void>> next() override {
    for (;;) {
      boost::system::error_code ec;
      co_await desc_.async_wait(asio::posix::descriptor_base::wait_read,
                                asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return make_error(fmt::format("link events: {}", ec.message()));
      bool back = false;
      // Drain what is queued: a burst of changes wakes the waiter once.
      for (;;) {
        const ssize_t n = ::recv(desc_.native_handle(), buf_.data(), buf_.size(), MSG_DONTWAIT);
        if (n < 0) {
          if (errno == EAGAIN || errno == EWOULDBLOCK) break;
          // The kernel dropped notifications: something changed.
          if (errno == ENOBUFS) {
            back = true;
            continue;
          }
          if (errno == EINTR) continue;
          co_return make_error(fmt::format("link events: {}", std::strerror(errno)));
        }
        if (n == 0) break;
        back = back || netlink_brings_path_back(std::span<const uint8_t>(buf_.data(), static_cast<size_t>(n)));
      }
      if (back) co_return Result<void>{};
    }
  }

 private:
  asio::posix::stream_descriptor desc_;
  std::vector<uint8_t> buf_ = std::vector<uint8_t>(16 * 1024);
};

}  // namespace

Result<std::unique_ptr<LinkEvents>> open_link_events(asio::any_io_executor ex) {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return make_error(fmt::format("failed to open rtnetlink socket: {}", std::strerror(errno)));
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) < 0) {
    const int err = errno;
    ::close(fd);
    return make_error(fmt::format("failed to bind rtnetlink socket: {}", std::strerror(err)));
  }
  return std::unique_ptr<LinkEvents>(std::make_unique<LinuxLinkEvents>(std::move(ex), fd));
}

}  // namespace tessarin::platform
