#include "route/sync_merge.h"

namespace tessarin::route {

namespace {

bool requester_is_duplicate(const SyncedRouteInfo& info, const ppb::SyncRouteInfoRequest& req) {
  if (!req.peer_infos) return false;
  auto held = info.peer_infos.find(req.my_peer_id);
  if (held == info.peer_infos.end()) return false;
  for (const auto& r : req.peer_infos->items)
    if (r.peer_id == req.my_peer_id && r.peer_route_id != held->second.info.peer_route_id &&
        r.version < held->second.info.version)
      return true;
  return false;
}

}  // namespace

MergeOutcome merge_sync_request(SyncedRouteInfo& info, const ppb::SyncRouteInfoRequest& req, const MergeParams& p) {
  MergeOutcome out;
  if (requester_is_duplicate(info, req)) {
    out.duplicate_requester = true;
    return out;
  }
  const RoutePeerId requester = req.my_peer_id;
  if (req.peer_infos) {
    for (const auto& r : req.peer_infos->items) {
      if (p.credential_requester && r.peer_id != requester) continue;
      if (r.peer_id == p.my_peer_id) {
        // Only this node writes its own record.
        if (r.peer_route_id != p.my_peer_route_id && r.version > p.my_version) out.my_id_duplicated = true;
        continue;
      }
      if (p.credential_requester) {
        auto copy = r;
        copy.feature_flag.emplace(r.feature_flag.value_or(pb::common::PeerFeatureFlag{})).is_credential_peer = true;
        out.peers_changed |= info.update_peer_info(copy, p.now);
      } else {
        out.peers_changed |= info.update_peer_info(r, p.now);
      }
    }
  }

  auto accept = [&](RoutePeerId peer) {
    return peer != p.my_peer_id && (!p.credential_requester || peer == requester);
  };
  if (auto* bm = std::get_if<ppb::RouteConnBitmap>(&req.conn_info)) {
    auto changed = info.apply_conn_bitmap(*bm, p.now, accept);
    if (!changed) out.short_bitmap = true;
    out.conn_changed = changed.value_or(false);
  } else if (auto* list = std::get_if<ppb::RouteConnPeerList>(&req.conn_info)) {
    out.conn_changed = info.apply_conn_list(*list, p.now, accept);
  }

  if (req.foreign_network_infos && !p.credential_requester)
    for (const auto& item : req.foreign_network_infos->infos)
      out.foreign_changed |= info.update_foreign(item, p.now, p.now_unix);

  if (out.peers_changed || out.conn_changed || out.foreign_changed) ++info.version;
  return out;
}

}  // namespace tessarin::route
