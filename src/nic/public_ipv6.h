// The node's public IPv6 lease on the adapter: the leased address with a
// default route into the mesh, and routes to the other lease holders. Two
// tasks follow the node's events and keep the adapter in step; what they put
// on it stays until the adapter goes away.
//
// Thread-safety: one task owns a table; the address steps keep no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "nic/mesh_port.h"
#include "node/events.h"
#include "platform/if_config.h"

namespace tessarin::nic {

// Below the default metric, so the lease's default route wins over routes
// added without a cost.
inline constexpr int32_t kPublicIpv6DefaultRouteCost = 5;

// Moves the adapter from the `old_addr` lease to `new_addr`: link up; the
// default route and the old address go; the new address and the default
// route come. Each step runs whatever the earlier ones gave; failures are
// logged. Equal addresses are removed and added again.
void apply_public_ipv6_addr_change(platform::IfConfigurer& cfg, const std::string& name,
                                   const std::optional<Ipv6Cidr>& old_addr, const std::optional<Ipv6Cidr>& new_addr);

class PublicIpv6RouteTable {
 public:
  PublicIpv6RouteTable(platform::IfConfigurer& cfg, std::string interface_name);

  // Removals first, then additions, each in the given order. Only installed
  // routes are removed, and forgotten even when the removal failed; a route
  // already installed is not added again, and one whose addition failed stays
  // out, to be tried by the next change that lists it or the next sync.
  void apply(const std::vector<Ipv6Cidr>& added, const std::vector<Ipv6Cidr>& removed);
  // Makes the installed set `wanted`.
  void sync(const Ipv6CidrSet& wanted);

  const Ipv6CidrSet& installed() const { return installed_; }

 private:
  platform::IfConfigurer& cfg_;
  std::string name_;
  Ipv6CidrSet installed_;
};

// Puts the current lease on the adapter (nothing without one), then applies
// each PublicIpv6Changed; after falling behind on the bus it skips to the
// newest event and moves from the last address it knew to the current one.
// Ends when the bus closes.
boost::asio::awaitable<void> run_public_ipv6_addr_updater(node::EventBusReceiver rx, MeshView& mesh,
                                                          platform::IfConfigurer& cfg, std::string name);

// Installs the wanted routes, then applies each PublicIpv6RoutesUpdated;
// after falling behind it skips to the newest event and syncs with the
// wanted set. Ends when the bus closes.
boost::asio::awaitable<void> run_public_ipv6_route_updater(node::EventBusReceiver rx, MeshView& mesh,
                                                           PublicIpv6RouteTable& table);

}  // namespace tessarin::nic
