// What the route announces about this node: its own record and connection
// list, its hosted foreign networks, and the diagnostic dump.
#include <sstream>

#include "base/escape.h"
#include "base/log.h"
#include "peers/conn/handshake_common.h"
#include "proto/convert.h"
#include "route/group_proof.h"
#include "route/peer_route.h"
#include "route/record_signature.h"

TESSARIN_LOGGER("tessarin::peers::peer_ospf_route")

namespace tessarin::route {

namespace ppb = pb::peer_rpc;

namespace {

// Everything but the fields that change on every build.
bool same_content(ppb::RoutePeerInfo a, ppb::RoutePeerInfo b) {
  a.last_update.reset();
  b.last_update.reset();
  a.owner_signature.reset();
  b.owner_signature.reset();
  a.version = b.version = 0;
  return a == b;
}

}  // namespace

ppb::RoutePeerInfo PeerRoute::own_record() const {
  ppb::RoutePeerInfo r;
  r.peer_id = my_peer_id_;
  r.inst_id = proto::uuid_to_pb(ctx_->get_id());
  if (auto v4 = ctx_->get_ipv4()) {
    r.ipv4_addr = proto::ipv4_addr_to_pb(v4->address());
    r.network_length = v4->prefix_length();
  }
  for (const auto& p : ctx_->config().get_proxy_cidrs())
    r.proxy_cidrs.push_back((p.mapped_cidr ? *p.mapped_cidr : p.cidr).to_string());
  r.hostname = ctx_->get_hostname();
  if (auto stun = ctx_->get_stun_info_collector()) {
    const auto info = stun->get_stun_info();
    r.udp_nat_type = info.udp_nat_type;
    r.tcp_nat_type = info.tcp_nat_type;
  }
  r.feature_flag = ctx_->get_feature_flags();
  r.peer_route_id = peer_route_id_;
  if (auto v6 = ctx_->get_ipv6()) r.ipv6_addr = proto::ipv6_inet_to_pb(*v6);
  r.groups = own_group_claims(ctx_->config().get_acl(), my_peer_id_);
  r.trusted_credential_pubkeys = own_credential_proofs(*ctx_, now_unix());
  if (auto prefix = ctx_->get_ipv6_public_addr_prefix()) r.ipv6_public_addr_prefix = proto::ipv6_inet_to_pb(*prefix);
  if (auto lease = ctx_->get_public_ipv6_addr()) r.ipv6_public_addr_lease = proto::ipv6_inet_to_pb(*lease);
  r.last_update = pb::google::protobuf::Timestamp{.seconds = now_unix(), .nanos = 0};
  return r;
}

bool PeerRoute::update_own_conn_locked(const std::vector<RoutePeerId>& peers, async::TimePoint now) {
  std::set<RoutePeerId> connected(peers.begin(), peers.end());
  connected.erase(my_peer_id_);
  auto& own_conn = synced_.conn_map[my_peer_id_];
  const bool changed = own_conn.version == 0 || own_conn.connected_peers != connected;
  if (changed) {
    own_conn.connected_peers = std::move(connected);
    ++own_conn.version;
  }
  own_conn.last_update = now;
  return changed;
}

bool PeerRoute::update_my_info_locked(const std::vector<RoutePeerId>& peers) {
  const auto now = clock_->now();
  ppb::RoutePeerInfo r = own_record();
  std::optional<peers::StaticKeypair> keypair;
  if (auto sm = ctx_->config().get_secure_mode(); sm && sm->enabled) {
    // Relayed peers pin this key for their end-to-end sessions.
    if (auto kp = peers::decode_static_keypair(*sm)) {
      r.noise_static_pubkey.assign(kp->public_key.begin(), kp->public_key.end());
      keypair = std::move(*kp);
    }
  }
  const bool conn_changed = update_own_conn_locked(peers, now);

  auto& own = synced_.peer_infos[my_peer_id_];
  const std::uint32_t held = own.info.version;
  // The record does not carry our addresses and listeners, but a new
  // version of it is how peers learn at once that asking for them again is
  // worth it (they dial new ones as they see the version change).
  auto reach = ctx_->get_reach();
  const bool reach_changed = announced_reach_ && *announced_reach_ != reach;
  announced_reach_ = std::move(reach);
  // A new connection version also raises the record's, so that a node that
  // purged us re-learns both.
  const bool info_changed = held == 0 || conn_changed || reach_changed || !same_content(own.info, r);
  r.version = info_changed ? held + 1 : held;
  if (!info_changed) {
    r.last_update = own.info.last_update;
    r.owner_signature = own.info.owner_signature;
  } else if (keypair) {
    // Signed once per version: others take it from third parties only so.
    sign_own_record(r, keypair->private_key);
  }
  own.key_vouched = keypair.has_value();
  own.info = std::move(r);
  own.received = now;
  own.unreachable_since.reset();
  if (info_changed) ++synced_.version;
  return info_changed;
}

asio::awaitable<void> PeerRoute::update_foreign_network_infos() {
  std::shared_ptr<peers::RouteInterface> iface;
  {
    std::lock_guard lock(mu_);
    const auto now = clock_->now();
    if (last_foreign_refresh_ && now - *last_foreign_refresh_ < kForeignRefreshMin) co_return;
    last_foreign_refresh_ = now;
    iface = iface_;
  }
  if (!iface) co_return;
  auto offered = co_await iface->list_foreign_network_route_infos();
  std::lock_guard lock(mu_);
  const std::int64_t now = now_unix();
  const auto time_version = static_cast<std::uint32_t>(std::max<std::int64_t>(now, 0));
  bool changed = false;
  for (auto& [key, entry] : synced_.foreign_network) {
    if (key.peer_id != my_peer_id_) continue;
    auto it = offered.find(key);
    if (it == offered.end()) {
      if (entry.foreign_peer_ids.empty()) continue;
      entry.foreign_peer_ids.clear();
      entry.last_update = pb::google::protobuf::Timestamp{.seconds = now, .nanos = 0};
      entry.version = std::max(entry.version + 1, time_version);
      changed = true;
      continue;
    }
    const auto stored_time = entry.last_update ? entry.last_update->seconds : 0;
    const auto offered_time = it->second.last_update ? it->second.last_update->seconds : 0;
    if (offered_time > stored_time || now - stored_time > kForeignForcedRefresh.count()) {
      const auto version = std::max(entry.version + 1, time_version);
      entry = it->second;
      entry.version = version;
      changed = true;
    }
    offered.erase(it);
  }
  for (auto& [key, entry] : offered) {
    if (key.peer_id != my_peer_id_) continue;
    entry.version = time_version;
    synced_.foreign_network.emplace(key, std::move(entry));
    changed = true;
  }
  if (changed) {
    ++synced_.version;
    wake_all_locked();
  }
}

asio::awaitable<void> PeerRoute::refresh_acl_groups() { co_await refresh_my_peer_info(); }

asio::awaitable<void> PeerRoute::refresh_my_peer_info() {
  const auto iface = route_iface();
  std::vector<RoutePeerId> peers;
  if (iface) peers = co_await iface->list_peers();
  std::lock_guard lock(mu_);
  if (update_my_info_locked(peers)) wake_all_locked();
  rebuild_locked();
}

std::string PeerRoute::dump_sessions() const {
  std::ostringstream out;
  out << "my_peer_id: " << my_peer_id_;
  std::lock_guard lock(mu_);
  for (const auto& [peer, s] : sessions_)
    out << "\n    session: " << peer << ", session_dst_peer: " << s->dst_peer
        << ", my_session_id: " << s->my_session_id << ", dst_session_id: " << s->dst_session_id
        << ", we_are_initiator: " << std::boolalpha << s->we_are_initiator
        << ", dst_is_initiator: " << s->dst_is_initiator << ", rpc_tx_count: " << s->rpc_tx_count
        << ", rpc_rx_count: " << s->rpc_rx_count << ", task: " << s->task;
  return out.str();
}

std::string PeerRoute::dump() const {
  std::string sessions = stopped_ ? std::string("Err") : "Ok(\n            " + quoted(dump_sessions(), EscapeStyle::Debug) + ",\n        )";
  std::size_t peer_count = 0, conn_count = 0, foreign_count = 0;
  std::uint64_t version = 0;
  std::string cost;
  {
    std::lock_guard lock(mu_);
    peer_count = synced_.peer_infos.size();
    conn_count = synced_.conn_map.size();
    foreign_count = synced_.foreign_network.size();
    version = synced_.version;
    cost = cost_->dump();
  }
  std::ostringstream out;
  out << "PeerRoute {\n"
      << "    my_peer_id: " << my_peer_id_ << ",\n"
      << "    service_impl: PeerRouteServiceImpl {\n"
      << "        my_peer_id: " << my_peer_id_ << ",\n"
      << "        peer_infos: " << peer_count << ",\n"
      << "        conn_map: " << conn_count << ",\n"
      << "        foreign_network: " << foreign_count << ",\n"
      << "        version: " << version << ",\n"
      << "        cost_calculator: " << quoted(cost, EscapeStyle::Debug) << ",\n"
      << "    },\n"
      << "    session_mgr: RouteSessionManager {\n"
      << "        dump_sessions: " << sessions << ",\n"
      << "    },\n"
      << "}";
  return out.str();
}

}  // namespace tessarin::route
