// What the packet hub asks of a route (next hops, owners of addresses,
// groups, routes for management) and what a route asks of the hub (its peers
// and hosted foreign networks). Declared here so that the peers module can
// call the route without depending on it; the route module implements both
// sides' contracts.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>

#include "pb/peer_rpc.pb.h"
#include "peers/core/next_hop_policy.h"

namespace tessarin::peers {

using RoutePeerId = std::uint32_t;

// Edge weights for the least-cost table. Called on the route's own thread
// around each rebuild: begin_update, calculate_cost per edge, end_update.
class RouteCostCalculator {
 public:
  virtual ~RouteCostCalculator() = default;
  virtual void begin_update() {}
  virtual void end_update() {}
  virtual std::int32_t calculate_cost(RoutePeerId from, RoutePeerId to) = 0;
  // Polled once a second; true triggers a rebuild.
  virtual bool need_update() const { return false; }
  virtual std::string dump() const = 0;
};

// Ordered by network address, then prefix length.
struct Ipv4CidrLess {
  bool operator()(const boost::asio::ip::network_v4& a, const boost::asio::ip::network_v4& b) const {
    return std::pair(a.network().to_uint(), a.prefix_length()) < std::pair(b.network().to_uint(), b.prefix_length());
  }
};
using Ipv4CidrSet = std::set<boost::asio::ip::network_v4, Ipv4CidrLess>;

struct ForeignKeyLess {
  bool operator()(const pb::peer_rpc::ForeignNetworkRouteInfoKey& a,
                  const pb::peer_rpc::ForeignNetworkRouteInfoKey& b) const {
    return std::tie(a.peer_id, a.network_name) < std::tie(b.peer_id, b.network_name);
  }
};
using ForeignNetworkRouteMap = std::map<pb::peer_rpc::ForeignNetworkRouteInfoKey,
                                        pb::peer_rpc::ForeignNetworkRouteInfoEntry, ForeignKeyLess>;

// What a route is opened with. Holds only weak references to the hub's
// parts: every operation answers empty once they have gone.
// Thread-safety: callable from any task of the route at any time.
class RouteInterface {
 public:
  // Identity type of a peer the interface does not know.
  static constexpr std::uint32_t kUnknownPeerKind = 0xFFFFFFFF;
  // Identity type of a peer admitted with a credential.
  static constexpr std::uint32_t kCredentialPeerKind = 1;

  virtual ~RouteInterface() = default;
  // Directly connected peers (foreign-network client's first).
  virtual boost::asio::awaitable<std::vector<RoutePeerId>> list_peers() = 0;
  virtual RoutePeerId my_peer_id() const = 0;
  // The packet hub answers no; a hosted foreign-network entry yes.
  virtual bool need_periodic_requery_peers() const = 0;
  virtual boost::asio::awaitable<void> close_peer(RoutePeerId peer) = 0;
  // The peer's pinned static public key, if any.
  virtual boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>> get_peer_pinned_key(RoutePeerId peer) = 0;
  // The peer's identity type; kUnknownPeerKind when not in the peer map.
  virtual boost::asio::awaitable<std::uint32_t> get_peer_identity_type(RoutePeerId peer) = 0;
  // This node's own foreign-network route records (version 0).
  virtual boost::asio::awaitable<ForeignNetworkRouteMap> list_foreign_network_route_infos() = 0;
};

// One reachable peer as the management API lists it.
struct RouteEntry {
  RoutePeerId peer_id = 0;
  std::optional<boost::asio::ip::network_v4> ipv4_addr;
  std::optional<pb::common::Ipv6Inet> ipv6_addr;
  std::optional<pb::common::Ipv6Inet> ipv6_public_addr_lease;
  RoutePeerId next_hop_peer_id = 0;
  std::int32_t cost = 0;
  std::int32_t path_latency = 0;
  std::vector<std::string> proxy_cidrs;
  std::string hostname;
  std::int32_t udp_nat_type = 0;
  std::int32_t tcp_nat_type = 0;
  std::string inst_id;  // UUID text, empty when unknown
  std::string version;
  std::optional<pb::common::PeerFeatureFlag> feature_flag;
  std::optional<RoutePeerId> next_hop_peer_id_latency_first;
  std::optional<std::int32_t> cost_latency_first;
  std::optional<std::int32_t> path_latency_latency_first;
};

using PeerGroups = std::shared_ptr<const std::vector<std::string>>;

// The queries the rest of the node asks of its route.
// Thread-safety: every member may be called from any thread.
class RouteTrait {
 public:
  virtual ~RouteTrait() = default;
  virtual std::optional<RoutePeerId> get_next_hop_with_policy(RoutePeerId dst, NextHopPolicy policy) const = 0;
  // Whether neighbour `via` ends one of `src`'s shortest paths to this node.
  virtual bool carries_from(RoutePeerId, RoutePeerId) const { return false; }
  virtual std::optional<pb::peer_rpc::RoutePeerInfo> get_peer_info(RoutePeerId peer) const = 0;
  virtual std::optional<RoutePeerId> get_peer_id_by_ipv4(const boost::asio::ip::address_v4& ip) const = 0;
  virtual std::optional<RoutePeerId> get_peer_id_by_ipv6(const boost::asio::ip::address_v6& ip) const = 0;
  std::optional<RoutePeerId> get_peer_id_by_ip(const boost::asio::ip::address& ip) const {
    return ip.is_v4() ? get_peer_id_by_ipv4(ip.to_v4()) : get_peer_id_by_ipv6(ip.to_v6());
  }
  // Never null: an unknown peer has a new empty list.
  virtual PeerGroups get_peer_groups(RoutePeerId peer) const = 0;
  PeerGroups get_peer_groups_by_ipv4(const boost::asio::ip::address_v4& ip) const {
    return get_peer_groups(get_peer_id_by_ipv4(ip).value_or(0));
  }
  PeerGroups get_peer_groups_by_ip(const boost::asio::ip::address& ip) const {
    return get_peer_groups(get_peer_id_by_ip(ip).value_or(0));
  }
  virtual std::vector<RouteEntry> list_routes() const = 0;
  // The peer that leases this node its public IPv6 address; none without a lease.
  virtual std::optional<RoutePeerId> get_public_ipv6_provider_peer_id() const { return std::nullopt; }
  // Changes whenever announced information may have changed.
  virtual std::chrono::steady_clock::time_point last_update_time() const = 0;
  virtual Ipv4CidrSet list_proxy_cidrs() const = 0;
  // Peers hosting the named network (digest compared when given).
  virtual std::vector<RoutePeerId> get_foreign_network_owners(
      const std::string& network_name, const std::optional<std::vector<std::uint8_t>>& digest) const = 0;
  virtual std::optional<RoutePeerId> get_foreign_network_my_peer_id(const std::string& network_name,
                                                                  RoutePeerId peer) const = 0;
  virtual std::string dump() const = 0;
};

}  // namespace tessarin::peers
