// Linux side of local address discovery: getifaddrs for the interfaces
// (inside a named network namespace when asked), a connected UDP socket for
// the outgoing source address.
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <thread>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/if_addrs.h"
#include "node/local_addrs.h"

namespace tessarin::node {
namespace asio = boost::asio;

namespace {

std::string errno_text(int e) { return std::strerror(e); }

Result<std::vector<Adapter>> list_here() {
  auto entries = interface_addresses();
  if (!entries) return std::unexpected(entries.error());
  std::map<uint32_t, Adapter> by_index;  // the kernel's interface order
  for (const IfAddr& e : *entries) {
    uint32_t index = if_nametoindex(e.name.c_str());
    if (index == 0) continue;
    Adapter& a = by_index[index];
    if (a.name.empty()) {
      a.name = e.name;
      a.index = index;
    }
    if (e.mac) {
      const auto& m = *e.mac;
      a.mac = fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", m[0], m[1], m[2], m[3], m[4], m[5]);
    } else if (e.address) {
      a.addrs.push_back({*e.address, e.netmask});
    }
  }
  std::vector<Adapter> out;
  for (auto& [_, a] : by_index) out.push_back(std::move(a));
  return out;
}

// A namespace name from configuration steers a path: only plain names.
bool valid_netns_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// Runs `f` on a thread of its own that enters the namespace and ends with it,
// so no thread of the node is left inside. A socket opened there stays in it.
Result<void> run_in_netns(const std::string& name, const std::function<void()>& f) {
  if (!valid_netns_name(name)) return make_error(fmt::format("invalid network namespace name {:?}", name));
  int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return make_error(fmt::format("cannot open network namespace {}: {}", name, errno_text(errno)));
  Result<void> result;
  std::thread t([&] {
    if (setns(fd, CLONE_NEWNET) != 0) {
      result = make_error(fmt::format("cannot enter network namespace {}: {}", name, errno_text(errno)));
      return;
    }
    f();
  });
  t.join();
  ::close(fd);
  return result;
}

std::optional<asio::ip::address> outgoing_here(const asio::ip::udp::endpoint& target) {
  const int family = target.address().is_v4() ? AF_INET : AF_INET6;
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<asio::ip::address> out;
  sockaddr_storage local{};
  socklen_t len = sizeof(local);
  if (::connect(fd, target.data(), static_cast<socklen_t>(target.size())) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
    out = address_of(reinterpret_cast<const sockaddr*>(&local));
  }
  ::close(fd);
  return out;
}

// The kernel's routing messages about links and addresses; the content is
// not read, a new listing follows each wake.
int open_rtnetlink_watch() {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return -1;
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class NetlinkWatch final : public AddrChangeWatch {
 public:
  NetlinkWatch(asio::any_io_executor ex, int fd) : sock_(ex, fd) {}

  asio::awaitable<bool> changed() override {
    boost::system::error_code ec;
    co_await sock_.async_wait(asio::posix::descriptor_base::wait_read,
                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
      co_return false;
    }
    // One wake for a burst: whatever is queued is read and dropped.
    for (;;) {
      const ssize_t n = ::recv(sock_.native_handle(), buf_, sizeof buf_, MSG_DONTWAIT);
      if (n > 0) continue;
      // ENOBUFS: the kernel dropped messages, which still means a change.
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ENOBUFS)) break;
      co_return false;
    }
    co_return true;
  }

 private:
  asio::posix::stream_descriptor sock_;
  char buf_[8192];
};

class LinuxLocalAddrSource final : public LocalAddrSource {
 public:
  std::unique_ptr<AddrChangeWatch> watch_changes(asio::any_io_executor ex,
                                                 const std::optional<std::string>& net_ns) override {
    int fd = -1;
    if (!net_ns) {
      fd = open_rtnetlink_watch();
    } else if (!run_in_netns(*net_ns, [&] { fd = open_rtnetlink_watch(); })) {
      fd = -1;
    }
    if (fd < 0) return nullptr;
    return std::make_unique<NetlinkWatch>(std::move(ex), fd);
  }

  Result<std::vector<Adapter>> list_adapters(const std::optional<std::string>& net_ns) override {
    if (!net_ns) return list_here();
    Result<std::vector<Adapter>> result;
    if (auto entered = run_in_netns(*net_ns, [&] { result = list_here(); }); !entered)
      return std::unexpected(entered.error());
    return result;
  }

  std::optional<asio::ip::address> outgoing_addr(const asio::ip::udp::endpoint& target) override {
    return outgoing_here(target);
  }

  // A namespace that cannot be entered gives no address: the host's route
  // would be the wrong answer.
  std::optional<asio::ip::address> outgoing_addr_in(const asio::ip::udp::endpoint& target,
                                                    const std::optional<std::string>& net_ns) override {
    if (!net_ns) return outgoing_here(target);
    std::optional<asio::ip::address> out;
    if (!run_in_netns(*net_ns, [&] { out = outgoing_here(target); })) return std::nullopt;
    return out;
  }
};

}  // namespace

std::shared_ptr<LocalAddrSource> system_local_addr_source() {
  static const auto source = std::make_shared<LinuxLocalAddrSource>();
  return source;
}

}  // namespace tessarin::node
