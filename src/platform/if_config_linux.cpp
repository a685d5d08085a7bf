// Interface configuration over rtnetlink (libmnl); the reverse-path filter
// through /proc/sys.
#include <arpa/inet.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <cerrno>
#include <array>
#include <cstring>
#include <fstream>
#include <vector>

#include "base/log.h"
#include "platform/if_config.h"
#include "platform/ip_prefix.h"
#include "platform/netlink_linux.h"

TESSARIN_LOGGER("tessarin::platform::if_config");

namespace tessarin::platform {
namespace {

std::unexpected<Error> sys_error(std::string_view what, int err) {
  return make_error(fmt::format("{}{} (code: {})", what, std::strerror(err), err));
}

Result<unsigned> index_of(const std::string& name) {
  const unsigned idx = name.empty() ? 0 : ::if_nametoindex(name.c_str());
  if (idx == 0) return make_error(std::string(kInterfaceNotFound) + name);
  return idx;
}

// The parts shared by both families.
struct Prefix {
  int family;
  std::array<uint8_t, 16> bytes{};
  size_t len;  // 4 or 16
  uint8_t prefix_len;
};

Prefix prefix_of(ip::address_v4 a, uint8_t plen) {
  Prefix p{AF_INET, {}, 4, plen};
  auto b = a.to_bytes();
  std::memcpy(p.bytes.data(), b.data(), 4);
  return p;
}
Prefix prefix_of(const ip::address_v6& a, uint8_t plen) {
  Prefix p{AF_INET6, {}, 16, plen};
  auto b = a.to_bytes();
  std::memcpy(p.bytes.data(), b.data(), 16);
  return p;
}

int route_request(unsigned idx, const Prefix& dst, uint16_t type, uint16_t flags, std::optional<uint32_t> metric) {
  auto nl = Netlink::open();
  if (!nl) return EIO;
  nlmsghdr* nlh = nl->start(type, flags);
  auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
  rtm->rtm_family = static_cast<uint8_t>(dst.family);
  rtm->rtm_dst_len = dst.prefix_len;
  rtm->rtm_table = RT_TABLE_MAIN;
  rtm->rtm_protocol = RTPROT_STATIC;
  rtm->rtm_scope = RT_SCOPE_LINK;  // on-link: no gateway
  rtm->rtm_type = RTN_UNICAST;
  mnl_attr_put(nlh, RTA_DST, dst.len, dst.bytes.data());
  mnl_attr_put_u32(nlh, RTA_OIF, idx);
  if (metric) mnl_attr_put_u32(nlh, RTA_PRIORITY, *metric);
  return nl->request(nlh);
}

int address_request(unsigned idx, const Prefix& a, uint16_t type, uint16_t flags) {
  auto nl = Netlink::open();
  if (!nl) return EIO;
  nlmsghdr* nlh = nl->start(type, flags);
  auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifaddrmsg)));
  ifa->ifa_family = static_cast<uint8_t>(a.family);
  ifa->ifa_prefixlen = a.prefix_len;
  ifa->ifa_index = idx;
  ifa->ifa_scope = RT_SCOPE_UNIVERSE;
  mnl_attr_put(nlh, IFA_LOCAL, a.len, a.bytes.data());
  mnl_attr_put(nlh, IFA_ADDRESS, a.len, a.bytes.data());
  if (a.family == AF_INET6 && type == RTM_NEWADDR) mnl_attr_put_u32(nlh, IFA_FLAGS, IFA_F_NODAD);
  return nl->request(nlh);
}

// Every address of `family` on the interface, as (bytes, prefix length).
Result<std::vector<Prefix>> list_addresses(unsigned idx, int family) {
  auto nl = Netlink::open();
  if (!nl) return std::unexpected(nl.error());
  nlmsghdr* nlh = nl->start(RTM_GETADDR, 0);
  auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifaddrmsg)));
  ifa->ifa_family = static_cast<uint8_t>(family);
  std::vector<Prefix> out;
  const int err = nl->dump(nlh, [&](const nlmsghdr* m) {
    if (m->nlmsg_type != RTM_NEWADDR) return;
    const auto* a = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(m));
    if (a->ifa_index != idx || a->ifa_family != family) return;
    const auto* tail = static_cast<const char*>(mnl_nlmsg_get_payload_tail(m));
    for (auto* attr = static_cast<const nlattr*>(mnl_nlmsg_get_payload_offset(m, sizeof(ifaddrmsg)));
         mnl_attr_ok(attr, static_cast<int>(tail - reinterpret_cast<const char*>(attr))); attr = mnl_attr_next(attr)) {
      if (mnl_attr_get_type(attr) != IFA_ADDRESS) continue;
      Prefix p{family, {}, family == AF_INET ? 4u : 16u, a->ifa_prefixlen};
      if (mnl_attr_get_payload_len(attr) != p.len) continue;
      std::memcpy(p.bytes.data(), mnl_attr_get_payload(attr), p.len);
      out.push_back(p);
    }
  });
  if (err != 0) return sys_error("", err);
  return out;
}

int link_request(unsigned idx, std::optional<bool> up, std::optional<uint32_t> mtu) {
  auto nl = Netlink::open();
  if (!nl) return EIO;
  nlmsghdr* nlh = nl->start(RTM_NEWLINK, 0);
  auto* ifm = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
  ifm->ifi_family = AF_UNSPEC;
  ifm->ifi_index = static_cast<int>(idx);
  if (up) {
    ifm->ifi_change = IFF_UP;
    ifm->ifi_flags = *up ? IFF_UP : 0;
  }
  if (mtu) mnl_attr_put_u32(nlh, IFLA_MTU, *mtu);
  return nl->request(nlh);
}

class LinuxIfConfigurer final : public IfConfigurer {
 public:
  Result<void> add_ipv4_route(const std::string& name, ip::address_v4 addr, uint8_t plen,
                              std::optional<int32_t> cost) override {
    return add_route(name, prefix_of(mask_host_bits(addr, plen), plen), cost);
  }
  Result<void> remove_ipv4_route(const std::string& name, ip::address_v4 addr, uint8_t plen) override {
    return remove_route(name, prefix_of(mask_host_bits(addr, plen), plen));
  }
  Result<void> add_ipv6_route(const std::string& name, const ip::address_v6& addr, uint8_t plen,
                              std::optional<int32_t> cost) override {
    return add_route(name, prefix_of(mask_host_bits(addr, plen), plen), cost);
  }
  Result<void> remove_ipv6_route(const std::string& name, const ip::address_v6& addr, uint8_t plen) override {
    return remove_route(name, prefix_of(mask_host_bits(addr, plen), plen));
  }

  Result<void> add_ip_address(const std::string& name, ip::address_v4 addr, uint8_t plen) override {
    return add_address(name, prefix_of(addr, plen), "Failed to add IPv4 address: ");
  }
  Result<void> add_ipv6_address(const std::string& name, const ip::address_v6& addr, uint8_t plen) override {
    return add_address(name, prefix_of(addr, plen), "Failed to add IPv6 address: ");
  }
  Result<void> remove_ip_address(const std::string& name, std::optional<ip::network_v4> addr) override {
    if (addr) return remove_address(name, prefix_of(addr->address(), static_cast<uint8_t>(addr->prefix_length())),
                                    "Failed to delete IPv4 address: ", "Failed to flush IPv4 addresses: ");
    return flush(name, AF_INET, "Failed to flush IPv4 addresses: ");
  }
  Result<void> remove_ipv6_address(const std::string& name, std::optional<ip::network_v6> addr) override {
    if (addr) return remove_address(name, prefix_of(addr->address(), static_cast<uint8_t>(addr->prefix_length())),
                                    "Failed to delete IPv6 address: ", "Failed to flush IPv6 addresses: ");
    return flush(name, AF_INET6, "Failed to flush IPv6 addresses: ");
  }

  Result<void> set_interface_status(const std::string& name, bool up) override {
    auto idx = index_of(name);
    if (!idx) return std::unexpected(idx.error());
    if (int err = link_request(*idx, up, std::nullopt)) return sys_error("Failed to set interface status: ", err);
    logger().info("set_interface_status name={} up={}", name, up);
    return {};
  }

  Result<void> set_interface_mtu(const std::string& name, uint32_t mtu) override {
    auto idx = index_of(name);
    if (!idx) return std::unexpected(idx.error());
    // One link MTU serves both families here; below 1280 the kernel turns
    // IPv6 off on the link, which is the closest match to a separate minimum.
    if (int err = link_request(*idx, std::nullopt, mtu)) {
      logger().warn("Failed to set IPv4 MTU: {}", err);
    } else {
      logger().info("set_interface_mtu name={} mtu={}", name, mtu);
    }
    return {};
  }

  Result<void> set_rp_filter_loose(const std::string& name) override {
    if (!is_safe_interface_name(name)) return make_error(std::string(kInterfaceNotFound) + name);
    std::ofstream f("/proc/sys/net/ipv4/conf/" + name + "/rp_filter");
    if (!f) return sys_error("Failed to set rp_filter: ", errno);
    f << "2\n";
    f.flush();
    if (!f) return sys_error("Failed to set rp_filter: ", errno);
    return {};
  }

  boost::asio::awaitable<Result<void>> wait_interface_show(std::string name, async::Clock& clock) override {
    const auto deadline = clock.now() + kInterfaceWaitLimit;
    for (;;) {
      const unsigned idx = name.empty() ? 0 : ::if_nametoindex(name.c_str());
      if (idx != 0) {
        logger().info("Interface found name={} idx={}", name, idx);
        co_return Result<void>{};
      }
      if (clock.now() >= deadline) co_return make_error(std::string(kInterfaceWaitTimeout) + name);
      co_await clock.sleep_for(kInterfaceWaitPoll);
    }
  }

 private:
  static Result<void> add_route(const std::string& name, const Prefix& dst, std::optional<int32_t> cost) {
    auto idx = index_of(name);
    if (!idx) return std::unexpected(idx.error());
    const uint32_t metric = cost ? static_cast<uint32_t>(*cost) : kDefaultRouteMetric;
    const int err = route_request(*idx, dst, RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, metric);
    if (err != 0 && err != EEXIST) return sys_error("Failed to add route: ", err);
    return {};
  }
  static Result<void> remove_route(const std::string& name, const Prefix& dst) {
    auto idx = index_of(name);
    if (!idx) return std::unexpected(idx.error());
    if (int err = route_request(*idx, dst, RTM_DELROUTE, 0, std::nullopt)) {
      return sys_error("Failed to delete route: ", err);
    }
    return {};
  }
  static Result<void> add_address(const std::string& name, const Prefix& a, std::string_view what) {
    auto idx = index_of(name);
    if (!idx) return std::unexpected(idx.error());
    const int err = address_request(*idx, a, RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL);
    if (err != 0 && err != EEXIST) return sys_error(what, err);
    logger().info("add address name={} prefix_len={}", name, a.prefix_len);
    return {};
  }
  static Result<void> remove_address(const std::string& name, const Prefix& a, std::string_view what,
                                     std::string_view) {
    auto idx = index_of(name);
    if (!idx) return std::unexpected(idx.error());
    if (int err = address_request(*idx, a, RTM_DELADDR, 0)) return sys_error(what, err);
    return {};
  }
  static Result<void> flush(const std::string& name, int family, std::string_view what) {
    auto idx = index_of(name);
    if (!idx) return std::unexpected(idx.error());
    auto list = list_addresses(*idx, family);
    if (!list) return make_error(std::string(what) + list.error().text());
    // Link-local IPv6 addresses are the kernel's own; they stay.
    for (const auto& a : *list) {
      if (family == AF_INET6 && ip::address_v6(a.bytes).is_link_local()) continue;
      (void)address_request(*idx, a, RTM_DELADDR, 0);
    }
    return {};
  }
};

}  // namespace

std::unique_ptr<IfConfigurer> make_if_configurer() { return std::make_unique<LinuxIfConfigurer>(); }

}  // namespace tessarin::platform
