// Linux side of local address discovery: getifaddrs for the interfaces
// (inside a named network namespace when asked), a connected UDP socket for
// the outgoing source address.
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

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

Result<std::vector<Adapter>> list_in_netns(const std::string& name) {
  if (!valid_netns_name(name)) return make_error(fmt::format("invalid network namespace name {:?}", name));
  int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return make_error(fmt::format("cannot open network namespace {}: {}", name, errno_text(errno)));
  // A thread of its own enters the namespace and ends with it, so no thread
  // of the node is left inside.
  Result<std::vector<Adapter>> result = make_error("not run");
  std::thread t([&] {
    if (setns(fd, CLONE_NEWNET) != 0) {
      result = make_error(fmt::format("cannot enter network namespace {}: {}", name, errno_text(errno)));
      return;
    }
    result = list_here();
  });
  t.join();
  ::close(fd);
  return result;
}

class LinuxLocalAddrSource final : public LocalAddrSource {
 public:
  Result<std::vector<Adapter>> list_adapters(const std::optional<std::string>& net_ns) override {
    return net_ns ? list_in_netns(*net_ns) : list_here();
  }

  std::optional<asio::ip::address> outgoing_addr(const asio::ip::udp::endpoint& target) override {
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
};

}  // namespace

std::shared_ptr<LocalAddrSource> system_local_addr_source() {
  static const auto source = std::make_shared<LinuxLocalAddrSource>();
  return source;
}

}  // namespace tessarin::node
