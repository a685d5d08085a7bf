#include "nic/proxy_routes.h"

#include <algorithm>

#include "base/log.h"
#include "platform/ip_prefix.h"

TESSARIN_LOGGER("tessarin::nic::virtual_nic");

namespace tessarin::nic {
namespace {

bool overlaps(const Ipv4Cidr& a, const Ipv4Cidr& b) {
  const unsigned plen = std::min(a.prefix_length(), b.prefix_length());
  const uint32_t m = plen == 0 ? 0 : ~uint32_t{0} << (32 - plen);
  return (a.address().to_uint() & m) == (b.address().to_uint() & m);
}

bool contains(const Ipv4Cidr& n, boost::asio::ip::address_v4 a) {
  return overlaps(n, Ipv4Cidr(a, 32));
}

}  // namespace

std::vector<Ipv4Cidr> connected_subnets(const std::vector<IfAddr>& addrs, const std::string& skip_interface) {
  std::vector<Ipv4Cidr> out;
  for (const auto& e : addrs) {
    if ((e.flags & 0x8u /* IFF_LOOPBACK */) != 0 || e.name == skip_interface) continue;
    if (!e.address || !e.address->is_v4() || !e.netmask || !e.netmask->is_v4()) continue;
    const auto plen = platform::contiguous_prefix_length(e.netmask->to_v4());
    if (!plen) continue;
    const auto n = Ipv4Cidr(e.address->to_v4(), *plen).canonical();
    if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
  }
  return out;
}

UnsafeRoute check_route(const Ipv4Cidr& cidr, const ProxyRouteGuard& guard,
                        const std::vector<boost::asio::ip::address>& live) {
  if (guard.allow_unsafe) return UnsafeRoute::None;
  if (cidr.prefix_length() == 0) return UnsafeRoute::DefaultRoute;
  for (const auto& c : guard.connected) {
    if (overlaps(cidr, c)) return UnsafeRoute::ConnectedSubnet;
  }
  for (const auto& a : guard.underlay_peers) {
    if (contains(cidr, a)) return UnsafeRoute::UnderlayPeer;
  }
  for (const auto& a : live) {
    const auto v4 = a.is_v4() ? std::optional(a.to_v4())
                    : a.to_v6().is_v4_mapped()
                        ? std::optional(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6()))
                        : std::nullopt;
    if (v4 && contains(cidr, *v4)) return UnsafeRoute::UnderlayPeer;
  }
  return UnsafeRoute::None;
}

ProxyRouteTable::ProxyRouteTable(platform::IfConfigurer& cfg, std::string interface_name, ProxyRouteGuard guard)
    : cfg_(cfg), name_(std::move(interface_name)), guard_(std::move(guard)) {}

void ProxyRouteTable::apply(const std::vector<Ipv4Cidr>& added, const std::vector<Ipv4Cidr>& removed) {
  for (const auto& c : removed) wanted_.erase(c);
  for (const auto& c : added) wanted_.insert(c);
  reconcile();
}

void ProxyRouteTable::sync(const CidrSet& wanted) {
  wanted_ = wanted;
  reconcile();
}

void ProxyRouteTable::reconcile() {
  const auto live = guard_.live_underlay ? guard_.live_underlay() : std::vector<boost::asio::ip::address>{};
  for (auto it = installed_.begin(); it != installed_.end();) {
    if (wanted_.contains(*it) && check_route(*it, guard_, live) == UnsafeRoute::None) {
      ++it;
      continue;
    }
    const auto plen = static_cast<uint8_t>(it->prefix_length());
    if (auto r = cfg_.remove_ipv4_route(name_, it->address(), plen); !r) {
      logger().trace("remove route failed. cidr={} err={}", it->to_string(), r.error());
    }
    it = installed_.erase(it);  // gone either way: a failed removal is not retried
  }
  for (const auto& c : wanted_) {
    if (installed_.contains(c)) continue;
    if (auto why = check_route(c, guard_, live); why != UnsafeRoute::None) {
      logger().debug("not routing proxied subnet {} into the adapter: it would take over {}", c.to_string(),
                     why == UnsafeRoute::DefaultRoute      ? "the default route"
                     : why == UnsafeRoute::ConnectedSubnet ? "a connected subnet"
                                                            : "the address of an underlay peer");
      continue;
    }
    auto r = cfg_.add_ipv4_route(name_, c.address(), static_cast<uint8_t>(c.prefix_length()), std::nullopt);
    if (r) {
      installed_.insert(c);
    } else {
      logger().trace("add route failed. cidr={} err={}", c.to_string(), r.error());
    }
  }
}

boost::asio::awaitable<void> run_proxy_cidrs_route_updater(node::EventBusReceiver rx, MeshView& mesh,
                                                           ProxyRouteTable& table) {
  table.sync(mesh.proxy_cidrs());
  for (;;) {
    auto ev = co_await rx.recv();
    if (!ev) {
      if (ev.error().code == async::Errc::lagged) {
        logger().warn("event bus lagged in proxy_cidrs route updater, doing full sync");
        table.sync(mesh.proxy_cidrs());
        continue;
      }
      logger().debug("event bus closed, stopping proxy_cidrs route updater");
      co_return;
    }
    if (auto* u = std::get_if<node::event::ProxyCidrsUpdated>(&*ev)) {
      logger().debug("applying proxy_cidrs route changes added={} removed={}", u->added.size(), u->removed.size());
      table.apply(u->added, u->removed);
    } else if (std::holds_alternative<node::event::PeerConnAdded>(*ev) ||
               std::holds_alternative<node::event::PeerConnRemoved>(*ev)) {
      // A new connection may run over an address that a proxied route covers.
      table.recheck();
    }
  }
}

}  // namespace tessarin::nic
