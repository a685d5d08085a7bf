#include "route/sync_merge.h"

#include "route/record_signature.h"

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

RecordVerdict taken(bool key_vouched, bool signature_failed = false) {
  return {.refusal = std::nullopt, .key_vouched = key_vouched, .signature_failed = signature_failed};
}
RecordVerdict refused(RecordRefusal why, bool signature_failed = false) {
  return {.refusal = why, .key_vouched = false, .signature_failed = signature_failed};
}

const std::vector<std::uint8_t>* direct_key(const MergeParams& p, RoutePeerId peer) {
  if (!p.direct_keys) return nullptr;
  auto it = p.direct_keys->find(peer);
  return it == p.direct_keys->end() ? nullptr : &it->second;
}

}  // namespace

std::string_view to_string(RecordRefusal r) {
  switch (r) {
    case RecordRefusal::CredentialOther: return "credential peer announced another peer";
    case RecordRefusal::Unsigned: return "record not signed by its owner";
    case RecordRefusal::BadSignature: return "record signature does not verify";
    case RecordRefusal::KeyMismatch: return "record key is not the one bound to its peer id";
    case RecordRefusal::kCount: break;
  }
  return "unknown";
}

std::optional<std::vector<std::uint8_t>> bound_key_of(const SyncedRouteInfo& info, RoutePeerId peer,
                                                      const MergeParams& p) {
  if (const auto* key = direct_key(p, peer)) return *key;
  auto held = info.peer_infos.find(peer);
  if (held != info.peer_infos.end() && held->second.key_vouched && !held->second.info.noise_static_pubkey.empty())
    return held->second.info.noise_static_pubkey;
  return std::nullopt;
}

RecordVerdict judge_record(const ppb::RoutePeerInfo& r, const MergeParams& p,
                           const std::optional<std::vector<std::uint8_t>>& bound_key, bool may_verify) {
  const bool from_owner = r.peer_id == p.requester;
  const bool has_key = !r.noise_static_pubkey.empty();
  // The owner's own connection authenticated a key: its record must name that one.
  if (const auto* conn_key = from_owner ? direct_key(p, r.peer_id) : nullptr; conn_key && has_key) {
    if (*conn_key == r.noise_static_pubkey) return taken(true);
    return p.secure_mode ? refused(RecordRefusal::KeyMismatch) : taken(false);
  }
  // Checked before the signature: it costs nothing. The owner itself may not
  // swap keys either while another one is bound (a connection without a key
  // does not prove which one it holds).
  if (bound_key && has_key && *bound_key != r.noise_static_pubkey)
    return p.secure_mode ? refused(RecordRefusal::KeyMismatch) : taken(false);
  const bool signed_ok = has_key && r.owner_signature && may_verify && record_signed_by_its_key(r);
  const bool failed = r.owner_signature && !signed_ok;
  if (!p.secure_mode || from_owner) return taken(signed_ok, failed);
  if (!r.owner_signature) return refused(RecordRefusal::Unsigned);
  if (!signed_ok) return refused(RecordRefusal::BadSignature, true);
  return taken(true);
}

namespace {

void merge_peer_infos(SyncedRouteInfo& info, const ppb::RoutePeerInfos& infos, const MergeParams& p,
                      MergeOutcome& out) {
  std::uint32_t bad_signatures = 0;
  for (const auto& r : infos.items) {
    if (p.credential_requester && r.peer_id != p.requester) {
      ++out.refused[static_cast<std::size_t>(RecordRefusal::CredentialOther)];
      continue;
    }
    if (r.peer_id == p.my_peer_id) {
      // Only this node writes its own record.
      if (r.peer_route_id != p.my_peer_route_id && r.version > p.my_version) out.my_id_duplicated = true;
      continue;
    }
    // Not newer, or over the cap: no need to judge it.
    if (!info.would_take_peer_info(r.peer_id, r.version)) continue;
    const auto verdict =
        judge_record(r, p, bound_key_of(info, r.peer_id, p), bad_signatures < kMaxBadSignaturesPerRequest);
    bad_signatures += verdict.signature_failed;
    if (verdict.refusal) {
      ++out.refused[static_cast<std::size_t>(*verdict.refusal)];
      continue;
    }
    if (p.credential_requester) {
      auto copy = r;
      copy.feature_flag.emplace(r.feature_flag.value_or(pb::common::PeerFeatureFlag{})).is_credential_peer = true;
      out.peers_changed |= info.update_peer_info(copy, p.now, verdict.key_vouched);
    } else {
      out.peers_changed |= info.update_peer_info(r, p.now, verdict.key_vouched);
    }
  }
}

void merge_conn_info(SyncedRouteInfo& info, const ppb::SyncRouteInfoRequest& req, const MergeParams& p,
                     MergeOutcome& out) {
  auto accept = [&](RoutePeerId peer) {
    return peer != p.my_peer_id && (!p.credential_requester || peer == p.requester);
  };
  if (auto* bm = std::get_if<ppb::RouteConnBitmap>(&req.conn_info)) {
    auto changed = info.apply_conn_bitmap(*bm, p.now, accept);
    if (!changed) out.short_bitmap = true;
    out.conn_changed = changed.value_or(false);
  } else if (auto* list = std::get_if<ppb::RouteConnPeerList>(&req.conn_info)) {
    out.conn_changed = info.apply_conn_list(*list, p.now, accept);
  }
}

void merge_foreign_networks(SyncedRouteInfo& info, const ppb::RouteForeignNetworkInfos& infos, const MergeParams& p,
                            MergeOutcome& out) {
  auto usage = info.foreign_usage();
  for (const auto& item : infos.infos) {
    if (item.key && item.key->peer_id == p.my_peer_id) continue;  // only this node writes its own
    switch (info.update_foreign(item, p.now_unix, usage)) {
      case ForeignUpdate::Stored: out.foreign_changed = true; break;
      case ForeignUpdate::Stale: break;
      case ForeignUpdate::OverCap:
      case ForeignUpdate::Malformed: ++out.foreign_dropped; break;
    }
  }
}

}  // namespace

MergeOutcome merge_sync_request(SyncedRouteInfo& info, const ppb::SyncRouteInfoRequest& req, const MergeParams& p) {
  MergeOutcome out;
  if (req.my_peer_id != p.requester) {
    out.requester_mismatch = true;
    return out;
  }
  if (requester_is_duplicate(info, req)) {
    out.duplicate_requester = true;
    return out;
  }
  if (req.peer_infos) merge_peer_infos(info, *req.peer_infos, p, out);
  merge_conn_info(info, req, p, out);
  if (req.foreign_network_infos && !p.credential_requester) {
    merge_foreign_networks(info, *req.foreign_network_infos, p, out);
  }
  if (out.peers_changed || out.conn_changed || out.foreign_changed) ++info.version;
  return out;
}

}  // namespace tessarin::route
