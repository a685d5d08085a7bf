#include "base/if_addrs.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/byte_order.h"

namespace tessarin {
namespace ip = boost::asio::ip;

std::optional<ip::address> address_of(const sockaddr* sa) {
  if (!sa) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return ip::address_v4(load_u32_be(reinterpret_cast<const uint8_t*>(&in->sin_addr.s_addr)));
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    ip::address_v6::bytes_type b;
    std::memcpy(b.data(), &in6->sin6_addr, 16);
    return ip::address_v6(b);
  }
  return std::nullopt;
}

Result<std::vector<IfAddr>> interface_addresses() {
  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) return make_error(fmt::format("getifaddrs failed: {}", std::strerror(errno)));
  std::vector<IfAddr> out;
  for (ifaddrs* i = head; i; i = i->ifa_next) {
    if (!i->ifa_name) continue;
    IfAddr& e = out.emplace_back();
    e.name = i->ifa_name;
    e.flags = i->ifa_flags;
    if (!i->ifa_addr) continue;
    if (i->ifa_addr->sa_family == AF_PACKET) {
      auto* ll = reinterpret_cast<const sockaddr_ll*>(i->ifa_addr);
      if (ll->sll_halen == 6) {
        std::array<uint8_t, 6> mac;
        std::memcpy(mac.data(), ll->sll_addr, 6);
        e.mac = mac;
      }
      continue;
    }
    e.address = address_of(i->ifa_addr);
    if (e.address) e.netmask = address_of(i->ifa_netmask);
  }
  ::freeifaddrs(head);
  return out;
}

}  // namespace tessarin
