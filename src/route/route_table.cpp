#include "route/route_table.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <queue>
#include <tuple>

#include <boost/asio/ip/network_v6.hpp>

#include "proto/convert.h"

namespace tessarin::route {

namespace {

using Adjacency = std::map<RoutePeerId, std::vector<std::pair<RoutePeerId, std::int64_t>>>;

struct Label {
  std::int64_t hops = 0;
  std::int64_t weight = 0;
  RoutePeerId first = 0;
};

std::int32_t clamp_i32(std::int64_t v) {
  return static_cast<std::int32_t>(std::min<std::int64_t>(v, std::numeric_limits<std::int32_t>::max()));
}

// Dijkstra on lexicographic labels. Each label component only grows along a
// path (hops +1, weight +w >= 1, first hop fixed), so the usual argument holds.
template <class Key>
std::map<RoutePeerId, NextHopEntry> shortest_paths(RoutePeerId src, const Adjacency& adj, Key key, bool by_hops) {
  using QKey = decltype(key(Label{}));
  using Item = std::pair<QKey, RoutePeerId>;
  std::priority_queue<Item, std::vector<Item>, std::greater<>> queue;
  std::map<RoutePeerId, Label> best;
  std::set<RoutePeerId> done;
  best[src] = Label{};
  queue.emplace(key(Label{}), src);
  while (!queue.empty()) {
    const RoutePeerId u = queue.top().second;
    queue.pop();
    if (!done.insert(u).second) continue;
    const Label lu = best[u];
    auto it = adj.find(u);
    if (it == adj.end()) continue;
    for (const auto& [v, w] : it->second) {
      if (done.contains(v)) continue;
      Label lv{lu.hops + 1, lu.weight + w, u == src ? v : lu.first};
      auto cur = best.find(v);
      if (cur == best.end() || key(lv) < key(cur->second)) {
        best[v] = lv;
        queue.emplace(key(lv), v);
      }
    }
  }
  std::map<RoutePeerId, NextHopEntry> out;
  for (const auto& [peer, l] : best) {
    if (peer == src) continue;
    out[peer] = NextHopEntry{l.first, clamp_i32(by_hops ? l.hops : l.weight), clamp_i32(l.weight)};
  }
  return out;
}

Adjacency build_graph(const ConnLists& conns, peers::RouteCostCalculator& cost) {
  Adjacency adj;
  auto lists = [&](RoutePeerId u, RoutePeerId v) {
    auto it = conns.find(u);
    return it != conns.end() && it->second.contains(v);
  };
  auto add_edge = [&](RoutePeerId u, RoutePeerId v) {
    const std::int64_t w = std::clamp(cost.calculate_cost(u, v), kMinLinkCost, kMaxLinkCost);
    adj[u].emplace_back(v, w);
  };
  cost.begin_update();
  for (const auto& [u, peers_of_u] : conns) {
    for (RoutePeerId v : peers_of_u) {
      if (v == u) continue;
      const bool v_has_list = conns.contains(v);
      if (v_has_list && !lists(v, u)) continue;
      add_edge(u, v);
      // v has no list of its own yet: u's word is all we have, both ways.
      if (!v_has_list) add_edge(v, u);
    }
  }
  cost.end_update();
  return adj;
}

// The neighbours of `me` that end a shortest path from each node to `me`
// under `key`: Dijkstra toward `me` over the reversed edges, then each node
// takes the last hops of every successor on a tight edge (one that lies on
// a shortest path), in the order the search settled them.
template <class Key>
void add_last_hops(RoutePeerId me, const Adjacency& adj, Key key,
                   std::unordered_map<RoutePeerId, std::vector<RoutePeerId>>& out) {
  Adjacency rev;
  for (const auto& [u, edges] : adj)
    for (const auto& [v, w] : edges) rev[v].emplace_back(u, w);
  using QKey = decltype(key(Label{}));
  std::map<RoutePeerId, Label> best;
  std::vector<RoutePeerId> order;
  std::set<RoutePeerId> done;
  std::priority_queue<std::pair<QKey, RoutePeerId>, std::vector<std::pair<QKey, RoutePeerId>>, std::greater<>> queue;
  best[me] = Label{};
  queue.emplace(key(Label{}), me);
  while (!queue.empty()) {
    const RoutePeerId v = queue.top().second;
    queue.pop();
    if (!done.insert(v).second) continue;
    order.push_back(v);
    const Label lv = best[v];
    auto it = rev.find(v);
    if (it == rev.end()) continue;
    for (const auto& [u, w] : it->second) {
      const Label lu{lv.hops + 1, lv.weight + w, 0};
      auto cur = best.find(u);
      if (cur == best.end() || key(lu) < key(cur->second)) {
        best[u] = lu;
        queue.emplace(key(lu), u);
      }
    }
  }
  std::map<RoutePeerId, std::vector<RoutePeerId>> hops;
  for (RoutePeerId u : order) {
    if (u == me) continue;
    auto& mine = hops[u];
    const auto edges = adj.find(u);
    if (edges == adj.end()) continue;
    for (const auto& [v, w] : edges->second) {
      auto bv = best.find(v);
      if (bv == best.end() || !done.contains(v)) continue;
      const Label via{bv->second.hops + 1, bv->second.weight + w, 0};
      if (key(via) != key(best[u])) continue;
      if (v == me) {
        mine.push_back(u);
      } else {
        const auto& theirs = hops[v];
        mine.insert(mine.end(), theirs.begin(), theirs.end());
      }
    }
    std::sort(mine.begin(), mine.end());
    mine.erase(std::unique(mine.begin(), mine.end()), mine.end());
  }
  for (auto& [u, mine] : hops) {
    if (mine.empty()) continue;
    auto& all = out[u];
    all.insert(all.end(), mine.begin(), mine.end());
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
  }
}

}  // namespace

bool restarted_as(const pb::peer_rpc::RoutePeerInfo& held, const pb::peer_rpc::RoutePeerInfo& other) {
  if (!held.hostname || !other.hostname || *held.hostname != *other.hostname) return false;
  auto stamp = [](const pb::peer_rpc::RoutePeerInfo& i) {
    return i.last_update ? std::pair(i.last_update->seconds, i.last_update->nanos) : std::pair<int64_t, int32_t>(0, 0);
  };
  return stamp(other) > stamp(held);
}

RouteTable build_route_table(RoutePeerId my_id, const ConnLists& conns, const PeerInfoMap& infos,
                             peers::RouteCostCalculator& cost) {
  RouteTable t;
  const Adjacency adj = build_graph(conns, cost);
  t.least_hop = shortest_paths(
      my_id, adj, [](const Label& l) { return std::tuple(l.hops, l.weight, l.first); }, true);
  t.least_cost = shortest_paths(
      my_id, adj, [](const Label& l) { return std::tuple(l.weight, l.hops, l.first); }, false);
  add_last_hops(my_id, adj, [](const Label& l) { return std::pair(l.hops, l.weight); }, t.last_hops);
  add_last_hops(my_id, adj, [](const Label& l) { return std::pair(l.weight, l.hops); }, t.last_hops);

  // Ascending peer ids: the lowest id wins an address tie, unless the
  // later claimant is a newer run of the same host.
  auto claim = [&infos](auto& owners, const auto& addr, RoutePeerId peer) {
    auto [it, added] = owners.emplace(addr, peer);
    if (!added && restarted_as(infos.at(it->second), infos.at(peer))) it->second = peer;
  };
  for (const auto& [peer, info] : infos) {
    if (!t.reachable(my_id, peer)) continue;
    if (info.ipv4_addr) claim(t.ipv4_owner, proto::ipv4_addr_from_pb(*info.ipv4_addr).to_uint(), peer);
    if (info.ipv6_addr && info.ipv6_addr->address)
      claim(t.ipv6_owner, proto::ipv6_addr_from_pb(*info.ipv6_addr->address), peer);
    if (info.ipv6_public_addr_lease && info.ipv6_public_addr_lease->address)
      claim(t.ipv6_owner, proto::ipv6_addr_from_pb(*info.ipv6_public_addr_lease->address), peer);
    if (peer == my_id) continue;  // own subnets are local, never routed
    if (const auto mine = infos.find(my_id); mine != infos.end() && mine->second.ipv4_addr && info.ipv4_addr &&
        mine->second.ipv4_addr->addr == info.ipv4_addr->addr && !restarted_as(mine->second, info) &&
        !restarted_as(info, mine->second)) {
      t.own_ipv4_claimants.push_back(peer);
    }
    for (const auto& text : info.proxy_cidrs) {
      boost::system::error_code ec;
      auto net = boost::asio::ip::make_network_v4(text, ec);
      if (ec) continue;
      net = net.canonical();
      t.cidr_owner[net.prefix_length()].emplace(net.network().to_uint(), peer);
      t.proxy_cidrs.insert(net);
    }
  }
  return t;
}

std::optional<RoutePeerId> RouteTable::next_hop(RoutePeerId my_id, RoutePeerId dst,
                                                peers::NextHopPolicy policy) const {
  if (dst == my_id) return my_id;
  const auto& table = policy == peers::NextHopPolicy::LeastCost ? least_cost : least_hop;
  auto it = table.find(dst);
  if (it == table.end()) return std::nullopt;
  return it->second.next_hop;
}

bool RouteTable::carries_from(RoutePeerId via, RoutePeerId src) const {
  const auto it = last_hops.find(src);
  return it != last_hops.end() && std::binary_search(it->second.begin(), it->second.end(), via);
}

std::optional<RoutePeerId> RouteTable::owner_of_ipv4(const boost::asio::ip::address_v4& ip) const {
  const std::uint32_t a = ip.to_uint();
  if (auto it = ipv4_owner.find(a); it != ipv4_owner.end()) return it->second;
  for (int len = 32; len >= 0; --len) {
    const auto& m = cidr_owner[static_cast<std::size_t>(len)];
    if (m.empty()) continue;
    const std::uint32_t mask = len == 0 ? 0 : ~std::uint32_t{0} << (32 - len);
    if (auto it = m.find(a & mask); it != m.end()) return it->second;
  }
  return std::nullopt;
}

std::optional<RoutePeerId> RouteTable::owner_of_ipv6(const boost::asio::ip::address_v6& ip) const {
  if (auto it = ipv6_owner.find(ip); it != ipv6_owner.end()) return it->second;
  return std::nullopt;
}

}  // namespace tessarin::route
