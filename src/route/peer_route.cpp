#include "route/peer_route.h"

#include <algorithm>

#include "async/periodic.h"
#include "async/wall_clock.h"
#include "base/log.h"
#include "config/value_forms.h"
#include "proto/convert.h"
#include "route/group_proof.h"
#include "route/ipv6_lease_server.h"
#include "route/route_service.h"

TESSARIN_LOGGER("tessarin::peers::peer_ospf_route")

namespace tessarin::route {

namespace {

// Answers nothing: what the peer manager holds while it has no route.
class MockRoute final : public peers::RouteTrait {
 public:
  std::optional<RoutePeerId> get_next_hop_with_policy(RoutePeerId, peers::NextHopPolicy) const override {
    return std::nullopt;
  }
  std::optional<pb::peer_rpc::RoutePeerInfo> get_peer_info(RoutePeerId) const override { return std::nullopt; }
  std::optional<RoutePeerId> get_peer_id_by_ipv4(const boost::asio::ip::address_v4&) const override {
    return std::nullopt;
  }
  std::optional<RoutePeerId> get_peer_id_by_ipv6(const boost::asio::ip::address_v6&) const override {
    return std::nullopt;
  }
  peers::PeerGroups get_peer_groups(RoutePeerId) const override {
    return std::make_shared<const std::vector<std::string>>();
  }
  std::vector<peers::RouteEntry> list_routes() const override { return {}; }
  std::chrono::steady_clock::time_point last_update_time() const override { return {}; }
  peers::Ipv4CidrSet list_proxy_cidrs() const override { return {}; }
  std::vector<RoutePeerId> get_foreign_network_owners(const std::string&,
                                                      const std::optional<std::vector<std::uint8_t>>&) const override {
    return {};
  }
  std::optional<RoutePeerId> get_foreign_network_my_peer_id(const std::string&, RoutePeerId) const override {
    return std::nullopt;
  }
  std::string dump() const override { return "mock route"; }
};

}  // namespace

std::shared_ptr<peers::RouteTrait> route_box_from_arc(std::shared_ptr<PeerRoute> route) {
  if (route) return route;
  return std::make_shared<MockRoute>();
}

std::shared_ptr<PeerRoute> PeerRoute::create(boost::asio::any_io_executor ex, RoutePeerId my_peer_id,
                                             std::shared_ptr<node::GlobalCtx> ctx, rpc::PeerRpcManager& rpc,
                                             PeerRouteOptions options) {
  auto route = std::make_shared<PeerRoute>(Private{}, ex, my_peer_id, ctx, rpc, std::move(options));
  route->provider_ = std::make_unique<PublicIpv6Provider>(std::move(ex), ctx, route);
  return route;
}

PeerRoute::PeerRoute(Private, boost::asio::any_io_executor ex, RoutePeerId my_peer_id,
                     std::shared_ptr<node::GlobalCtx> ctx, rpc::PeerRpcManager& rpc, PeerRouteOptions options)
    : my_peer_id_(my_peer_id),
      ctx_(std::move(ctx)),
      rpc_(rpc),
      network_name_(ctx_->get_network_identity().network_name),
      clock_(ctx_->clock()),
      options_(std::move(options)),
      tasks_(std::move(ex)),
      cost_(std::make_unique<UnitCostCalculator>()),
      rng_(options_.seed ? *options_.seed : std::random_device{}()) {
  peer_route_id_ = rng_();
}

PeerRoute::~PeerRoute() { stop(); }

Result<std::uint64_t> PeerRoute::open(std::shared_ptr<peers::RouteInterface> iface) {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return make_error("route is stopped");
    if (iface_) return make_error("route is already open");
    iface_ = std::move(iface);
  }
  const auto weak = weak_from_this();
  rpc_.rpc_registry()->register_service(make_route_service(weak), network_name_);
  rpc_.rpc_registry()->register_service(make_ipv6_lease_service(weak, ctx_), network_name_);
  tasks_.spawn(routine_loop(weak), "update_my_peer_info_routine");
  async::spawn_periodic(tasks_, clock_, kExpiryInterval, async::while_alive(weak, [](PeerRoute& self) {
                          std::lock_guard lock(self.mu_);
                          self.expire_locked();
                        }),
                        "route_expiry", {.first = async::FirstStep::AfterInterval});
  async::spawn_periodic(tasks_, clock_, kLeaseInterval,
                        async::PeriodicAsyncStep([weak] { return ipv6_lease_step(weak); }),
                        "public_ipv6_lease_client");
  return peer_route_id_;
}

void PeerRoute::stop() {
  if (stopped_.exchange(true)) return;
  {
    std::lock_guard lock(mu_);
    if (iface_) {
      rpc_.rpc_registry()->unregister(route_service_key(network_name_));
      rpc_.rpc_registry()->unregister(ipv6_lease_service_key(network_name_));
    }
    for (auto& [peer, s] : sessions_) s->wake->notify_all();
    sessions_.clear();
  }
  provider_->stop();
  tasks_.stop();
}

void PeerRoute::set_route_cost_fn(std::unique_ptr<peers::RouteCostCalculator> calc) {
  std::lock_guard lock(mu_);
  cost_ = calc ? std::move(calc) : std::make_unique<UnitCostCalculator>();
  rebuild_locked();
}

std::int64_t PeerRoute::now_unix() const { return async::unix_seconds(*clock_); }

std::shared_ptr<const PeerRoute::Snapshot> PeerRoute::snapshot() const {
  std::lock_guard lock(snapshot_mu_);
  return snapshot_;
}

bool PeerRoute::include_locked(RoutePeerId peer) const { return snapshot()->table.reachable(my_peer_id_, peer); }

void PeerRoute::rebuild_locked() {
  const auto now = clock_->now();
  auto next = std::make_shared<Snapshot>();
  next->table = build_route_table(my_peer_id_, synced_.conn_lists(), synced_.peer_info_map(), *cost_);
  for (auto& [peer, stored] : synced_.peer_infos) {
    if (next->table.reachable(my_peer_id_, peer))
      stored.unreachable_since.reset();
    else if (!stored.unreachable_since)
      stored.unreachable_since = now;
  }
  next->groups = collect_trusted_groups(*ctx_, synced_);
  auto prev = snapshot();
  warn_address_conflicts_locked(prev->table, next->table);
  const bool changed = !(prev->table == next->table) || prev->groups.size() != next->groups.size() ||
                       !std::equal(prev->groups.begin(), prev->groups.end(), next->groups.begin(),
                                   [](const auto& a, const auto& b) { return a.first == b.first && *a.second == *b.second; });
  next->last_update = changed ? now : prev->last_update;
  {
    std::lock_guard lock(snapshot_mu_);
    snapshot_ = next;
  }
  cached_bitmap_ = synced_.build_conn_bitmap([&](RoutePeerId p) { return next->table.reachable(my_peer_id_, p); });
  publish_trusted_keys_locked();
  update_public_ipv6_routes_locked();
  // Peers held back as unreachable may pass now.
  if (changed) wake_all_locked();
}

void PeerRoute::warn_address_conflicts_locked(const RouteTable& prev, const RouteTable& next) const {
  for (RoutePeerId peer : next.own_ipv4_claimants) {
    if (std::ranges::find(prev.own_ipv4_claimants, peer) != prev.own_ipv4_claimants.end()) continue;
    const auto it = synced_.peer_infos.find(peer);
    const auto* mine = synced_.peer_infos.contains(my_peer_id_) ? &synced_.peer_infos.at(my_peer_id_).info : nullptr;
    if (it == synced_.peer_infos.end() || !mine || !mine->ipv4_addr) continue;
    logger().warn(
        "virtual address {} is also announced by {} (peer id {}): two members share it, so traffic for it may "
        "reach either; give one of them another ipv4",
        proto::ipv4_addr_from_pb(*mine->ipv4_addr).to_string(), it->second.info.hostname.value_or("?"), peer);
  }
}

void PeerRoute::wake_all_locked() {
  for (auto& [peer, s] : sessions_) s->wake->notify_one();
}

void PeerRoute::publish_trusted_keys_locked() {
  node::TrustedKeyTable table = trusted_keys_from_records(*ctx_, synced_, now_unix());
  ctx_->trusted_keys().replace(network_name_, std::move(table));
}

void PeerRoute::expire_locked() {
  const auto now = clock_->now();
  // Foreign entries of peers known by no record nor route go the same way.
  const auto foreign_gone = synced_.expire_foreign(now_unix(), kUnreachableExpiry.count(), [&](RoutePeerId p) {
    return p == my_peer_id_ || synced_.peer_infos.contains(p) || include_locked(p);
  });
  if (foreign_gone) ++synced_.version;
  std::vector<RoutePeerId> gone;
  for (const auto& [peer, stored] : synced_.peer_infos)
    if (peer != my_peer_id_ && stored.unreachable_since && now - *stored.unreachable_since > kUnreachableExpiry)
      gone.push_back(peer);
  // Lists of peers whose record never arrived go with the same rule.
  for (const auto& [peer, ci] : synced_.conn_map)
    if (peer != my_peer_id_ && !synced_.peer_infos.contains(peer) && !include_locked(peer) &&
        now - ci.last_update > kUnreachableExpiry)
      gone.push_back(peer);
  if (gone.empty()) return;
  for (RoutePeerId peer : gone) {
    synced_.purge(peer);
    // Neighbours purge it too: what they held of it is no longer known.
    for (auto& [dst, s] : sessions_) s->forget_peer(peer);
  }
  ++synced_.version;
  rebuild_locked();
}

// ---- queries ----

std::optional<RoutePeerId> PeerRoute::get_next_hop_with_policy(RoutePeerId dst, peers::NextHopPolicy policy) const {
  return snapshot()->table.next_hop(my_peer_id_, dst, policy);
}

bool PeerRoute::carries_from(RoutePeerId via, RoutePeerId src) const {
  return snapshot()->table.carries_from(via, src);
}

std::optional<pb::peer_rpc::RoutePeerInfo> PeerRoute::get_peer_info(RoutePeerId peer) const {
  std::lock_guard lock(mu_);
  auto it = synced_.peer_infos.find(peer);
  if (it == synced_.peer_infos.end()) return std::nullopt;
  return it->second.info;
}

std::optional<RoutePeerId> PeerRoute::get_peer_id_by_ipv4(const boost::asio::ip::address_v4& ip) const {
  return snapshot()->table.owner_of_ipv4(ip);
}

std::optional<RoutePeerId> PeerRoute::get_peer_id_by_ipv6(const boost::asio::ip::address_v6& ip) const {
  return snapshot()->table.owner_of_ipv6(ip);
}

peers::PeerGroups PeerRoute::get_peer_groups(RoutePeerId peer) const {
  auto snap = snapshot();
  if (auto it = snap->groups.find(peer); it != snap->groups.end()) return it->second;
  return std::make_shared<const std::vector<std::string>>();
}

std::chrono::steady_clock::time_point PeerRoute::last_update_time() const { return snapshot()->last_update; }

peers::Ipv4CidrSet PeerRoute::list_proxy_cidrs() const { return snapshot()->table.proxy_cidrs; }

std::vector<peers::RouteEntry> PeerRoute::list_routes() const {
  auto snap = snapshot();
  std::lock_guard lock(mu_);
  std::vector<peers::RouteEntry> out;
  for (const auto& [peer, hop] : snap->table.least_hop) {
    peers::RouteEntry e;
    e.peer_id = peer;
    e.next_hop_peer_id = hop.next_hop;
    e.cost = hop.cost;
    e.path_latency = hop.path_latency;
    if (auto lc = snap->table.least_cost.find(peer); lc != snap->table.least_cost.end()) {
      e.next_hop_peer_id_latency_first = lc->second.next_hop;
      e.cost_latency_first = lc->second.cost;
      e.path_latency_latency_first = lc->second.path_latency;
    }
    if (auto it = synced_.peer_infos.find(peer); it != synced_.peer_infos.end()) {
      const auto& r = it->second.info;
      if (r.ipv4_addr) {
        const auto len = r.network_length == 0 ? 24u : std::min(r.network_length, 32u);
        e.ipv4_addr = boost::asio::ip::network_v4(proto::ipv4_addr_from_pb(*r.ipv4_addr),
                                                  static_cast<unsigned short>(len));
      }
      e.ipv6_addr = r.ipv6_addr;
      e.ipv6_public_addr_lease = r.ipv6_public_addr_lease;
      e.proxy_cidrs = r.proxy_cidrs;
      e.hostname = r.hostname.value_or("");
      auto nat = [](std::int32_t v) { return v < 0 || v > 9 ? 0 : v; };
      e.udp_nat_type = nat(r.udp_nat_type);
      e.tcp_nat_type = nat(r.tcp_nat_type);
      if (r.inst_id) e.inst_id = config::format_uuid(proto::uuid_from_pb(*r.inst_id));
      e.version = r.tessarin_version;
      e.feature_flag = r.feature_flag;
    }
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<RoutePeerId> PeerRoute::get_foreign_network_owners(
    const std::string& network_name, const std::optional<std::vector<std::uint8_t>>& digest) const {
  auto snap = snapshot();
  std::lock_guard lock(mu_);
  std::set<RoutePeerId> owners;
  for (const auto& [key, entry] : synced_.foreign_network) {
    if (key.network_name != network_name || entry.foreign_peer_ids.empty() || key.peer_id == my_peer_id_) continue;
    if (digest && entry.network_secret_digest != *digest) continue;
    if (!snap->table.reachable(my_peer_id_, key.peer_id)) continue;
    owners.insert(key.peer_id);
  }
  return {owners.begin(), owners.end()};
}

std::optional<RoutePeerId> PeerRoute::get_foreign_network_my_peer_id(const std::string& network_name,
                                                                    RoutePeerId peer) const {
  std::lock_guard lock(mu_);
  for (const auto& [key, entry] : synced_.foreign_network)
    if (key.network_name == network_name && entry.my_peer_id_for_this_network == peer) return key.peer_id;
  return std::nullopt;
}

pb::peer_rpc::RouteForeignNetworkInfos PeerRoute::list_foreign_network_infos() const {
  auto snap = snapshot();
  std::lock_guard lock(mu_);
  pb::peer_rpc::RouteForeignNetworkInfos out;
  for (const auto& [key, entry] : synced_.foreign_network)
    if (!entry.foreign_peer_ids.empty() && snap->table.least_hop.contains(key.peer_id))
      out.infos.push_back({.key = key, .value = entry});
  return out;
}

pb::peer_rpc::RouteForeignNetworkSummary PeerRoute::get_foreign_network_summary() const {
  std::lock_guard lock(mu_);
  return synced_.summarize_foreign_networks(true);
}

}  // namespace tessarin::route
