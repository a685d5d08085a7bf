#include "route/sync_session.h"

#include <algorithm>

#include "base/log.h"
#include "proto/peer_rpc/conn_bitmap.h"

TESSARIN_LOGGER("tessarin::peers::peer_ospf_route")

namespace tessarin::route {

namespace {

void raise(std::map<RoutePeerId, std::uint32_t>& m, RoutePeerId k, std::uint32_t v) {
  auto& slot = m[k];
  slot = std::max(slot, v);
}

}  // namespace

void SyncRouteSession::check_session_id(std::uint64_t id) {
  if (id == dst_session_id) return;
  // The first id seen is no mismatch.
  if (dst_session_id != 0) logger().info("session id mismatch, clear saved info.");
  dst_session_id = id;
  clear_saved();
}

void SyncRouteSession::clear_saved() {
  dst_saved_peer_info_versions.clear();
  dst_saved_conn_info_version.clear();
  dst_saved_foreign_network_versions.clear();
}

void SyncRouteSession::forget_peer(RoutePeerId peer) {
  dst_saved_peer_info_versions.erase(peer);
  dst_saved_conn_info_version.erase(peer);
  std::erase_if(dst_saved_foreign_network_versions, [peer](const auto& kv) { return kv.first.peer_id == peer; });
}

bool SyncRouteSession::dst_has_conn_version(RoutePeerId peer, std::uint32_t version) const {
  if (version == 0 || peer == dst_peer) return true;
  auto it = dst_saved_conn_info_version.find(peer);
  return it != dst_saved_conn_info_version.end() && it->second >= version;
}

void SyncRouteSession::record_sent(const ppb::SyncRouteInfoRequest& sent) {
  if (sent.peer_infos)
    for (const auto& i : sent.peer_infos->items) raise(dst_saved_peer_info_versions, i.peer_id, i.version);
  if (auto* bm = std::get_if<ppb::RouteConnBitmap>(&sent.conn_info))
    for (const auto& p : bm->peer_ids) raise(dst_saved_conn_info_version, p.peer_id, p.version);
  if (auto* list = std::get_if<ppb::RouteConnPeerList>(&sent.conn_info))
    for (const auto& e : list->peer_conn_infos)
      if (e.peer_id) raise(dst_saved_conn_info_version, e.peer_id->peer_id, e.peer_id->version);
  if (sent.foreign_network_infos)
    for (const auto& i : sent.foreign_network_infos->infos)
      if (i.key && i.value) {
        auto& slot = dst_saved_foreign_network_versions[*i.key];
        slot = std::max(slot, i.value->version);
      }
}

void SyncRouteSession::record_received(const ppb::SyncRouteInfoRequest& received, const SyncedRouteInfo& held) {
  if (received.peer_infos)
    for (const auto& i : received.peer_infos->items)
      if (held.peer_infos.contains(i.peer_id)) raise(dst_saved_peer_info_versions, i.peer_id, i.version);
  auto conn = [&](RoutePeerId peer, std::uint32_t version) {
    if (held.conn_map.contains(peer)) raise(dst_saved_conn_info_version, peer, version);
  };
  if (auto* bm = std::get_if<ppb::RouteConnBitmap>(&received.conn_info))
    for (const auto& p : bm->peer_ids) conn(p.peer_id, p.version);
  if (auto* list = std::get_if<ppb::RouteConnPeerList>(&received.conn_info))
    for (const auto& e : list->peer_conn_infos)
      if (e.peer_id) conn(e.peer_id->peer_id, e.peer_id->version);
  if (received.foreign_network_infos)
    for (const auto& i : received.foreign_network_infos->infos)
      if (i.key && i.value && held.foreign_network.contains(*i.key)) {
        auto& slot = dst_saved_foreign_network_versions[*i.key];
        slot = std::max(slot, i.value->version);
      }
}

std::size_t SyncRouteSession::memory_bytes() const {
  constexpr std::size_t kNode = 4 * sizeof(void*);  // a tree node beside its value
  std::size_t n = sizeof(*this) + sizeof(async::Notifier) + task.capacity();
  n += (dst_saved_peer_info_versions.size() + dst_saved_conn_info_version.size()) *
       (kNode + sizeof(std::pair<RoutePeerId, std::uint32_t>));
  n += (unreachable_peers_for_peer_info.size() + unreachable_peers_for_conn_info.size()) * (kNode + sizeof(RoutePeerId));
  for (const auto& [key, v] : dst_saved_foreign_network_versions)
    n += kNode + sizeof(key) + key.network_name.capacity() + sizeof(v);
  return n;
}

std::chrono::milliseconds SyncRouteSession::next_backoff() {
  auto d = backoff;
  backoff = std::min(backoff * 2, kSyncBackoffMax);
  return d;
}

void SyncRouteSession::note_call(bool answered, std::chrono::milliseconds took) {
  call_timeout = answered ? std::clamp(took * 4, kSyncCallTimeoutMin, kSyncCallTimeoutMax)
                          : std::min(call_timeout * 2, kSyncCallTimeoutMax);
}

namespace {

// Each step adds what the destination has not seen yet, and notes the peers
// it may not be told about.
void add_peer_infos(SyncRouteSession& s, const RequestContext& ctx, ppb::SyncRouteInfoRequest& req) {
  ppb::RoutePeerInfos infos;
  for (const auto& [peer, stored] : ctx.info->peer_infos) {
    const auto& r = stored.info;
    if (r.version == 0 || peer == s.dst_peer) continue;
    auto saved = s.dst_saved_peer_info_versions.find(peer);
    if (saved != s.dst_saved_peer_info_versions.end() && saved->second >= r.version) continue;
    if (!ctx.include(peer)) {
      s.unreachable_peers_for_peer_info.insert(peer);
      continue;
    }
    infos.items.push_back(r);
  }
  if (!infos.items.empty()) req.peer_infos = std::move(infos);
}

// As a list where the destination takes one and it is the smaller form;
// otherwise as the cached bitmap.
void add_conn_info(SyncRouteSession& s, const RequestContext& ctx, ppb::SyncRouteInfoRequest& req) {
  const SyncedRouteInfo& info = *ctx.info;
  ppb::RouteConnPeerList list;
  std::size_t estimate = 0;
  for (const auto& [peer, ci] : info.conn_map) {
    if (s.dst_has_conn_version(peer, ci.version)) continue;
    if (!ctx.include(peer)) {
      s.unreachable_peers_for_conn_info.insert(peer);
      continue;
    }
    ppb::RouteConnPeerList::PeerConnInfo e;
    e.peer_id = ppb::PeerIdVersion{.peer_id = peer, .version = ci.version};
    e.connected_peer_ids.assign(ci.connected_peers.begin(), ci.connected_peers.end());
    list.peer_conn_infos.push_back(std::move(e));
    estimate += 8 + 4 * ci.connected_peers.size();
  }
  if (list.peer_conn_infos.empty()) return;
  auto dst = info.peer_infos.find(s.dst_peer);
  const bool supports_list = dst != info.peer_infos.end() && dst->second.info.feature_flag &&
                             dst->second.info.feature_flag->support_conn_list_sync;
  const auto& bm = *ctx.cached_bitmap;
  if (supports_list && estimate < 8 * bm.peer_ids.size() + bm.bitmap.size())
    req.conn_info = std::move(list);
  else
    req.conn_info = bm;
}

void add_foreign_networks(const SyncRouteSession& s, const SyncedRouteInfo& info, ppb::SyncRouteInfoRequest& req) {
  ppb::RouteForeignNetworkInfos foreign;
  for (const auto& [key, entry] : info.foreign_network) {
    if (entry.version == 0 || key.peer_id == s.dst_peer) continue;
    auto saved = s.dst_saved_foreign_network_versions.find(key);
    if (saved != s.dst_saved_foreign_network_versions.end() && saved->second >= entry.version) continue;
    foreign.infos.push_back(ppb::RouteForeignNetworkInfos::Info{.key = key, .value = entry});
  }
  if (!foreign.infos.empty()) req.foreign_network_infos = std::move(foreign);
}

}  // namespace

BuiltRequest build_sync_request(SyncRouteSession& s, const RequestContext& ctx) {
  BuiltRequest out;
  auto& req = out.request;
  req.my_peer_id = ctx.my_peer_id;
  req.my_session_id = s.my_session_id;
  req.is_initiator = s.we_are_initiator;

  s.unreachable_peers_for_peer_info.clear();
  s.unreachable_peers_for_conn_info.clear();
  add_peer_infos(s, ctx, req);
  add_conn_info(s, ctx, req);
  add_foreign_networks(s, *ctx.info, req);

  out.carries_data = req.peer_infos || req.foreign_network_infos || req.conn_info.index() != 0;
  return out;
}

}  // namespace tessarin::route
