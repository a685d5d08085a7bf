// Adapter preparation over rtnetlink (libmnl): links, addresses and routes
// are read and changed by interface index; no command is run.
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "platform/adapter_jobs.h"
#include "platform/netlink_linux.h"

namespace tessarin::platform {
namespace {

namespace ip = boost::asio::ip;

std::unexpected<Error> sys_error(std::string_view what, int err) {
  return make_error(fmt::format("{}{} (code: {})", what, std::strerror(err), err));
}

// Each attribute of a message whose family header is `header` bytes long.
template <class F>
void each_attr(const nlmsghdr* m, size_t header, F&& f) {
  const auto* tail = static_cast<const char*>(mnl_nlmsg_get_payload_tail(m));
  for (auto* a = static_cast<const nlattr*>(mnl_nlmsg_get_payload_offset(m, header));
       mnl_attr_ok(a, static_cast<int>(tail - reinterpret_cast<const char*>(a))); a = mnl_attr_next(a)) {
    f(a);
  }
}

struct LinkFacts {
  int index = 0;
  std::string name;
  std::string kind;  // "tun", "veth", ...; empty for a plain device
  std::optional<bool> carrier;
  // A TUN device has carrier exactly while some process holds it open.
  bool held_tun() const { return kind == "tun" && carrier.value_or(true); }
};

// Every link.
Result<std::vector<LinkFacts>> all_links() {
  auto nl = Netlink::open();
  if (!nl) return std::unexpected(nl.error());
  nlmsghdr* nlh = nl->start(RTM_GETLINK, 0);
  auto* ifm = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
  ifm->ifi_family = AF_UNSPEC;
  std::vector<LinkFacts> found;
  const int err = nl->dump(nlh, [&](const nlmsghdr* m) {
    if (m->nlmsg_type != RTM_NEWLINK) return;
    const auto* info = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(m));
    LinkFacts facts{info->ifi_index, {}, {}, std::nullopt};
    each_attr(m, sizeof(ifinfomsg), [&](const nlattr* a) {
      switch (mnl_attr_get_type(a)) {
        case IFLA_IFNAME: {
          const char* text = static_cast<const char*>(mnl_attr_get_payload(a));
          facts.name.assign(text, ::strnlen(text, mnl_attr_get_payload_len(a)));
          break;
        }
        case IFLA_CARRIER:
          if (mnl_attr_get_payload_len(a) >= 1) facts.carrier = mnl_attr_get_u8(a) != 0;
          break;
        case IFLA_LINKINFO: {
          const auto* end = reinterpret_cast<const char*>(a) + a->nla_len;
          for (auto* n = static_cast<const nlattr*>(mnl_attr_get_payload(a));
               mnl_attr_ok(n, static_cast<int>(end - reinterpret_cast<const char*>(n))); n = mnl_attr_next(n)) {
            if (mnl_attr_get_type(n) != IFLA_INFO_KIND) continue;
            const char* text = static_cast<const char*>(mnl_attr_get_payload(n));
            facts.kind.assign(text, ::strnlen(text, mnl_attr_get_payload_len(n)));
          }
          break;
        }
        default:
          break;
      }
    });
    found.push_back(std::move(facts));
  });
  if (err != 0) return sys_error("failed to list interfaces: ", err);
  return found;
}

// The link of exactly this name, if any.
Result<std::optional<LinkFacts>> find_link(const std::string& name) {
  auto links = all_links();
  if (!links) return std::unexpected(links.error());
  for (auto& l : *links) {
    if (l.name == name) return std::optional<LinkFacts>(std::move(l));
  }
  return std::optional<LinkFacts>();
}

struct Addr4 {
  std::array<uint8_t, 4> bytes{};
  uint8_t prefix_len = 0;
};

// Every IPv4 address of every interface, with the interface's index.
Result<std::vector<std::pair<int, Addr4>>> all_addresses() {
  auto nl = Netlink::open();
  if (!nl) return std::unexpected(nl.error());
  nlmsghdr* nlh = nl->start(RTM_GETADDR, 0);
  auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifaddrmsg)));
  ifa->ifa_family = AF_INET;
  std::vector<std::pair<int, Addr4>> out;
  const int err = nl->dump(nlh, [&](const nlmsghdr* m) {
    if (m->nlmsg_type != RTM_NEWADDR) return;
    const auto* a = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(m));
    if (a->ifa_family != AF_INET) return;
    // IFA_LOCAL is the interface's own address; IFA_ADDRESS the peer's on a
    // point-to-point link, or the same where there is none.
    std::optional<Addr4> local, address;
    each_attr(m, sizeof(ifaddrmsg), [&](const nlattr* attr) {
      const auto type = mnl_attr_get_type(attr);
      if ((type != IFA_LOCAL && type != IFA_ADDRESS) || mnl_attr_get_payload_len(attr) != 4) return;
      Addr4 v{{}, a->ifa_prefixlen};
      std::memcpy(v.bytes.data(), mnl_attr_get_payload(attr), 4);
      (type == IFA_LOCAL ? local : address) = v;
    });
    if (local) {
      out.emplace_back(static_cast<int>(a->ifa_index), *local);
    } else if (address) {
      out.emplace_back(static_cast<int>(a->ifa_index), *address);
    }
  });
  if (err != 0) return sys_error("failed to list addresses: ", err);
  return out;
}

Result<std::vector<Addr4>> addresses_of(int index) {
  auto all = all_addresses();
  if (!all) return std::unexpected(all.error());
  std::vector<Addr4> out;
  for (const auto& [i, a] : *all) {
    if (i == index) out.push_back(a);
  }
  return out;
}

int address_request(int index, ip::address_v4 addr, uint8_t prefix_len, uint16_t type, uint16_t flags) {
  auto nl = Netlink::open();
  if (!nl) return EIO;
  nlmsghdr* nlh = nl->start(type, flags);
  auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifaddrmsg)));
  ifa->ifa_family = AF_INET;
  ifa->ifa_prefixlen = prefix_len;
  ifa->ifa_index = static_cast<uint32_t>(index);
  ifa->ifa_scope = RT_SCOPE_UNIVERSE;
  const auto bytes = addr.to_bytes();
  mnl_attr_put(nlh, IFA_LOCAL, 4, bytes.data());
  mnl_attr_put(nlh, IFA_ADDRESS, 4, bytes.data());
  if (type == RTM_NEWADDR) {
    const auto bcast = ip::network_v4(addr, prefix_len).broadcast().to_bytes();
    mnl_attr_put(nlh, IFA_BROADCAST, 4, bcast.data());
    // The network's route comes from pin_route_metric, with its metric.
    mnl_attr_put_u32(nlh, IFA_FLAGS, IFA_F_NOPREFIXROUTE);
  }
  return nl->request(nlh);
}

struct RouteFacts {
  rtmsg header{};
  uint32_t priority = 0;
};

Result<std::vector<RouteFacts>> routes_to(int index, ip::network_v4 net) {
  auto nl = Netlink::open();
  if (!nl) return std::unexpected(nl.error());
  nlmsghdr* nlh = nl->start(RTM_GETROUTE, 0);
  auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
  rtm->rtm_family = AF_INET;
  const auto want = net.network().to_bytes();
  std::vector<RouteFacts> out;
  const int err = nl->dump(nlh, [&](const nlmsghdr* m) {
    if (m->nlmsg_type != RTM_NEWROUTE) return;
    const auto* r = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(m));
    if (r->rtm_family != AF_INET || r->rtm_table != RT_TABLE_MAIN || r->rtm_dst_len != net.prefix_length()) return;
    bool dst_ok = net.prefix_length() == 0, oif_ok = false;
    RouteFacts f{*r, 0};
    each_attr(m, sizeof(rtmsg), [&](const nlattr* a) {
      switch (mnl_attr_get_type(a)) {
        case RTA_DST:
          dst_ok = mnl_attr_get_payload_len(a) == 4 && std::memcmp(mnl_attr_get_payload(a), want.data(), 4) == 0;
          break;
        case RTA_OIF:
          oif_ok = static_cast<int>(mnl_attr_get_u32(a)) == index;
          break;
        case RTA_PRIORITY:
          f.priority = mnl_attr_get_u32(a);
          break;
        default:
          break;
      }
    });
    if (dst_ok && oif_ok) out.push_back(f);
  });
  if (err != 0) return sys_error("failed to list routes: ", err);
  return out;
}

int route_request(int index, ip::network_v4 net, const rtmsg& header, uint16_t type, uint16_t flags,
                  uint32_t priority) {
  auto nl = Netlink::open();
  if (!nl) return EIO;
  nlmsghdr* nlh = nl->start(type, flags);
  auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
  *rtm = header;
  const auto dst = net.network().to_bytes();
  mnl_attr_put(nlh, RTA_DST, 4, dst.data());
  mnl_attr_put_u32(nlh, RTA_OIF, static_cast<uint32_t>(index));
  mnl_attr_put_u32(nlh, RTA_PRIORITY, priority);
  return nl->request(nlh);
}

// The claim is an abstract unix socket: it belongs to one network namespace,
// as the adapter does, and the kernel lets it go when its process ends, so
// nothing is left behind and no file in a shared folder is involved.
Result<std::shared_ptr<void>> claim_name(const std::string& name) {
  if (!valid_adapter_name(name)) return make_error("invalid adapter name");
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  const std::string key = "quorvane-b/" + name;
  std::memcpy(sa.sun_path + 1, key.data(), key.size());
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + key.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return sys_error("failed to open the claim socket: ", errno);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), len) == 0 && ::listen(fd, 1) == 0) {
    return std::shared_ptr<void>(new int(fd), [](void* p) {
      ::close(*static_cast<int*>(p));
      delete static_cast<int*>(p);
    });
  }
  const int err = errno;
  ::close(fd);
  if (err != EADDRINUSE) return sys_error("failed to claim the adapter: ", err);
  // Running as root, a claim by an ordinary user of someone else's is no
  // window of ours (it could not hold the adapter); the held-adapter check
  // still guards against a real one.
  if (::geteuid() == 0) {
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ucred cred{};
    socklen_t cl = sizeof cred;
    const bool known = probe >= 0 && ::connect(probe, reinterpret_cast<const sockaddr*>(&sa), len) == 0 &&
                       ::getsockopt(probe, SOL_SOCKET, SO_PEERCRED, &cred, &cl) == 0;
    if (probe >= 0) ::close(probe);
    if (known && cred.uid != 0) return std::shared_ptr<void>(std::make_shared<int>(-1));
  }
  return std::shared_ptr<void>();
}

class LinuxAdapterJobs final : public AdapterJobs {
 public:
  Result<bool> remove_stale_adapter(const std::string& name) override {
    if (!valid_adapter_name(name)) return make_error("invalid adapter name");
    auto link = find_link(name);
    if (!link) return std::unexpected(link.error());
    // One without carrier is a leftover; one with belongs to a running program.
    if (!*link || (*link)->kind != "tun" || (*link)->held_tun()) return false;
    auto nl = Netlink::open();
    if (!nl) return std::unexpected(nl.error());
    nlmsghdr* nlh = nl->start(RTM_DELLINK, 0);
    auto* ifm = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
    ifm->ifi_family = AF_UNSPEC;
    ifm->ifi_index = (*link)->index;
    if (int err = nl->request(nlh)) return sys_error("failed to remove adapter: ", err);
    return true;
  }

  Result<std::optional<std::string>> held_by(const std::string& name, ip::address_v4 addr) override {
    auto links = all_links();
    if (!links) return std::unexpected(links.error());
    auto addrs = all_addresses();
    if (!addrs) return std::unexpected(addrs.error());
    const auto want = addr.to_bytes();
    for (const auto& l : *links) {
      if (!l.held_tun()) continue;
      if (l.name == name) return std::optional<std::string>(l.name);
      for (const auto& [index, a] : *addrs) {
        if (index == l.index && a.bytes == want) return std::optional<std::string>(l.name);
      }
    }
    return std::optional<std::string>();
  }

  Result<std::shared_ptr<void>> claim_adapter(const std::string& name) override { return claim_name(name); }

  Result<void> send_probe(const std::string& name, ip::address_v4 to) override {
    if (!valid_adapter_name(name)) return make_error("invalid adapter name");
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return sys_error("failed to open the probe socket: ", errno);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(9);
    sa.sin_addr.s_addr = htonl(to.to_uint());
    const char byte = 0;
    int err = 0;
    if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name.c_str(), static_cast<socklen_t>(name.size())) != 0 ||
        ::sendto(fd, &byte, 1, 0, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 1) {
      err = errno;
    }
    ::close(fd);
    if (err != 0) return sys_error("failed to send the probe: ", err);
    return {};
  }

  Result<int> remove_address_elsewhere(ip::address_v4 addr, const std::string& keep_on) override {
    auto keep = find_link(keep_on);
    if (!keep) return std::unexpected(keep.error());
    const int keep_index = *keep ? (*keep)->index : 0;
    auto all = all_addresses();
    if (!all) return std::unexpected(all.error());
    const auto want = addr.to_bytes();
    int removed = 0;
    for (const auto& [index, a] : *all) {
      if (index == keep_index || a.bytes != want) continue;
      if (int err = address_request(index, addr, a.prefix_len, RTM_DELADDR, 0)) {
        return sys_error("failed to remove address: ", err);
      }
      ++removed;
    }
    return removed;
  }

  bool adapter_exists(const std::string& name) override {
    auto link = find_link(name);
    return link && link->has_value();
  }

  bool adapter_has_address(const std::string& name, ip::address_v4 addr) override {
    auto link = find_link(name);
    if (!link || !*link) return false;
    auto list = addresses_of((*link)->index);
    if (!list) return false;
    const auto want = addr.to_bytes();
    for (const auto& a : *list) {
      if (a.bytes == want) return true;
    }
    return false;
  }

  Result<void> widen_mask(const std::string& name, ip::address_v4 addr, uint8_t prefix_len) override {
    if (prefix_len > 32) return make_error("invalid prefix length");
    auto link = find_link(name);
    if (!link) return std::unexpected(link.error());
    if (!*link) return make_error("interface not found: " + name);
    const int index = (*link)->index;
    auto list = addresses_of(index);
    if (!list) return std::unexpected(list.error());
    const auto want = addr.to_bytes();
    for (const auto& a : *list) {
      if (a.bytes == want) (void)address_request(index, addr, a.prefix_len, RTM_DELADDR, 0);
    }
    if (int err = address_request(index, addr, prefix_len, RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE)) {
      return sys_error("failed to add address: ", err);
    }
    return {};
  }

  Result<void> pin_route_metric(const std::string& name, ip::network_v4 net, uint32_t metric) override {
    auto link = find_link(name);
    if (!link) return std::unexpected(link.error());
    if (!*link) return make_error("interface not found: " + name);
    const int index = (*link)->index;
    rtmsg header{};
    header.rtm_family = AF_INET;
    header.rtm_dst_len = static_cast<uint8_t>(net.prefix_length());
    header.rtm_table = RT_TABLE_MAIN;
    header.rtm_protocol = RTPROT_STATIC;
    header.rtm_scope = RT_SCOPE_LINK;
    header.rtm_type = RTN_UNICAST;
    if (int err = route_request(index, net, header, RTM_NEWROUTE, NLM_F_CREATE | NLM_F_REPLACE, metric)) {
      return sys_error("failed to add route: ", err);
    }
    auto routes = routes_to(index, net);
    if (!routes) return std::unexpected(routes.error());
    for (const auto& r : *routes) {
      if (r.priority == metric) continue;
      if (int err = route_request(index, net, r.header, RTM_DELROUTE, 0, r.priority)) {
        return sys_error("failed to remove route: ", err);
      }
    }
    return {};
  }
};

}  // namespace

std::unique_ptr<AdapterJobs> make_adapter_jobs() { return std::make_unique<LinuxAdapterJobs>(); }

}  // namespace tessarin::platform
