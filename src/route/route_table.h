// One immutable snapshot of the route tables: next hops by hop count and by
// cost, and the owners of virtual addresses and proxied subnets. Built from
// the synced connection map and peer records; readers share it whole.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/ip/network_v4.hpp>

#include "peers/map/route_trait.h"

namespace tessarin::route {

using peers::RoutePeerId;

struct NextHopEntry {
  RoutePeerId next_hop = 0;
  std::int32_t cost = 0;          // hops (least-hop table) or total weight (least-cost table)
  std::int32_t path_latency = 0;  // total weight
  bool operator==(const NextHopEntry&) const = default;
};

// peer -> the peers it lists as directly connected
using ConnLists = std::map<RoutePeerId, std::set<RoutePeerId>>;
using PeerInfoMap = std::map<RoutePeerId, pb::peer_rpc::RoutePeerInfo>;

// Link weights are clamped to this range so that a zero, negative or huge
// reported latency cannot corrupt shortest paths or overflow their sums.
inline constexpr std::int32_t kMinLinkCost = 1;
inline constexpr std::int32_t kMaxLinkCost = 1'000'000;

struct RouteTable {
  std::map<RoutePeerId, NextHopEntry> least_hop;
  std::map<RoutePeerId, NextHopEntry> least_cost;
  std::unordered_map<std::uint32_t, RoutePeerId> ipv4_owner;  // host-order address
  std::map<boost::asio::ip::address_v6, RoutePeerId> ipv6_owner;
  // Proxied subnets of reachable peers, one map per prefix length.
  std::array<std::unordered_map<std::uint32_t, RoutePeerId>, 33> cidr_owner;
  peers::Ipv4CidrSet proxy_cidrs;
  // Reachable peers that announce this node's own virtual IPv4 address
  // (a newer run of the same host aside), ascending.
  std::vector<RoutePeerId> own_ipv4_claimants;
  // For each peer, the neighbours of this node that a packet of that peer
  // can arrive from: the last hops of its shortest paths here, by hops or by
  // cost, every tie included (other nodes may break ties another way).
  // Sorted, each once.
  std::unordered_map<RoutePeerId, std::vector<RoutePeerId>> last_hops;

  bool operator==(const RouteTable&) const = default;

  // This node or a peer with a least-hop entry.
  bool reachable(RoutePeerId my_id, RoutePeerId peer) const { return peer == my_id || least_hop.contains(peer); }
  std::optional<RoutePeerId> next_hop(RoutePeerId my_id, RoutePeerId dst, peers::NextHopPolicy policy) const;
  // Whether neighbour `via` is a last hop of `src`'s shortest paths here.
  bool carries_from(RoutePeerId via, RoutePeerId src) const;
  // Exact virtual address first, then the longest announced prefix.
  std::optional<RoutePeerId> owner_of_ipv4(const boost::asio::ip::address_v4& ip) const;
  std::optional<RoutePeerId> owner_of_ipv6(const boost::asio::ip::address_v6& ip) const;
};

// Whether `other` is a newer run of the host behind `held`: the same host
// name, and a record its owner wrote later. A node that restarts gets a new
// peer id; until the old one is noticed gone, both claim its addresses, and
// the new one owns them.
bool restarted_as(const pb::peer_rpc::RoutePeerInfo& held, const pb::peer_rpc::RoutePeerInfo& other);

// Graph: this node and every peer with a connection list; edge u-v when u
// lists v and v either has no list or lists u (so a dead node's stale list
// alone does not keep it reachable). Weights come from `cost` within
// begin_update/end_update.
RouteTable build_route_table(RoutePeerId my_id, const ConnLists& conns, const PeerInfoMap& infos,
                             peers::RouteCostCalculator& cost);

// Weight every link 1.
class UnitCostCalculator final : public peers::RouteCostCalculator {
 public:
  std::int32_t calculate_cost(RoutePeerId, RoutePeerId) override { return 1; }
  std::string dump() const override { return "All routes have cost 1"; }
};

}  // namespace tessarin::route
