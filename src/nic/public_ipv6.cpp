#include "nic/public_ipv6.h"

#include "base/log.h"

TESSARIN_LOGGER("tessarin::nic::virtual_nic");

namespace tessarin::nic {
namespace {

namespace ip = boost::asio::ip;

const ip::address_v6 kAnyV6{};

uint8_t plen(const Ipv6Cidr& c) { return static_cast<uint8_t>(c.prefix_length()); }

// Drops what is queued: the caller reads the whole state afresh, and a stale
// event applied after that would undo it. False once the bus is closed.
bool skip_to_newest(node::EventBusReceiver& rx) {
  for (;;) {
    auto r = rx.try_recv();
    if (r || r.error().code == async::Errc::lagged) continue;
    return r.error().code != async::Errc::closed;
  }
}

}  // namespace

void apply_public_ipv6_addr_change(platform::IfConfigurer& cfg, const std::string& name,
                                   const std::optional<Ipv6Cidr>& old_addr, const std::optional<Ipv6Cidr>& new_addr) {
  if (auto r = cfg.set_interface_status(name, true); !r) {
    logger().warn("failed to bring public ipv6 nic link up err={}", r.error());
  }
  if (old_addr) {
    if (auto r = cfg.remove_ipv6_route(name, kAnyV6, 0); !r) {
      logger().warn("failed to remove default public ipv6 route route=:: prefix=0 err={}", r.error());
    }
    if (auto r = cfg.remove_ipv6_address(name, *old_addr); !r) {
      logger().warn("failed to remove old public ipv6 address addr={} err={}", old_addr->to_string(), r.error());
    }
  }
  if (new_addr) {
    if (auto r = cfg.add_ipv6_address(name, new_addr->address(), plen(*new_addr)); !r) {
      logger().warn("failed to add public ipv6 address addr={} err={}", new_addr->to_string(), r.error());
    }
    if (auto r = cfg.add_ipv6_route(name, kAnyV6, 0, kPublicIpv6DefaultRouteCost); !r) {
      logger().warn("failed to add default public ipv6 route route=:: prefix=0 err={}", r.error());
    }
  }
}

PublicIpv6RouteTable::PublicIpv6RouteTable(platform::IfConfigurer& cfg, std::string interface_name)
    : cfg_(cfg), name_(std::move(interface_name)) {}

void PublicIpv6RouteTable::apply(const std::vector<Ipv6Cidr>& added, const std::vector<Ipv6Cidr>& removed) {
  for (const auto& c : removed) {
    if (!installed_.contains(c)) continue;
    if (auto r = cfg_.remove_ipv6_route(name_, c.address(), plen(c)); !r) {
      logger().trace("remove public ipv6 route failed route={} err={}", c.to_string(), r.error());
    }
    installed_.erase(c);
  }
  for (const auto& c : added) {
    if (installed_.contains(c)) continue;
    if (auto r = cfg_.add_ipv6_route(name_, c.address(), plen(c), std::nullopt); !r) {
      logger().trace("add public ipv6 route failed route={} err={}", c.to_string(), r.error());
      continue;
    }
    installed_.insert(c);
  }
}

void PublicIpv6RouteTable::sync(const Ipv6CidrSet& wanted) {
  std::vector<Ipv6Cidr> added, removed;
  for (const auto& c : installed_) {
    if (!wanted.contains(c)) removed.push_back(c);
  }
  for (const auto& c : wanted) {
    if (!installed_.contains(c)) added.push_back(c);
  }
  apply(added, removed);
}

boost::asio::awaitable<void> run_public_ipv6_addr_updater(node::EventBusReceiver rx, MeshView& mesh,
                                                          platform::IfConfigurer& cfg, std::string name) {
  std::optional<Ipv6Cidr> last = mesh.public_ipv6_addr();
  if (last) apply_public_ipv6_addr_change(cfg, name, std::nullopt, last);
  for (;;) {
    auto ev = co_await rx.recv();
    if (!ev) {
      if (ev.error().code != async::Errc::lagged || !skip_to_newest(rx)) co_return;
      auto now = mesh.public_ipv6_addr();
      apply_public_ipv6_addr_change(cfg, name, last, now);
      last = now;
      continue;
    }
    if (auto* c = std::get_if<node::event::PublicIpv6Changed>(&*ev)) {
      last = c->new_addr;
      apply_public_ipv6_addr_change(cfg, name, c->old_addr, c->new_addr);
    }
  }
}

boost::asio::awaitable<void> run_public_ipv6_route_updater(node::EventBusReceiver rx, MeshView& mesh,
                                                           PublicIpv6RouteTable& table) {
  table.sync(mesh.public_ipv6_routes());
  for (;;) {
    auto ev = co_await rx.recv();
    if (!ev) {
      if (ev.error().code != async::Errc::lagged || !skip_to_newest(rx)) co_return;
      table.sync(mesh.public_ipv6_routes());
      continue;
    }
    if (auto* u = std::get_if<node::event::PublicIpv6RoutesUpdated>(&*ev)) table.apply(u->added, u->removed);
  }
}

}  // namespace tessarin::nic
