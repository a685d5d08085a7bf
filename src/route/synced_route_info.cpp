#include "route/synced_route_info.h"

#include <algorithm>

#include "proto/peer_rpc/conn_bitmap.h"

namespace tessarin::route {

bool SyncedRouteInfo::would_take_peer_info(RoutePeerId peer, std::uint32_t version) const {
  auto it = peer_infos.find(peer);
  if (it != peer_infos.end()) return version > it->second.info.version;
  return peer_infos.size() < kMaxRoutePeers;
}

bool SyncedRouteInfo::update_peer_info(const ppb::RoutePeerInfo& info, async::TimePoint now, bool key_vouched) {
  if (!would_take_peer_info(info.peer_id, info.version)) return false;
  auto& slot = peer_infos[info.peer_id];
  slot.info = info;
  slot.received = now;
  slot.key_vouched = key_vouched;
  return true;
}

bool SyncedRouteInfo::update_peer_conn_info(RoutePeerId peer, std::uint32_t v, std::set<RoutePeerId> connected,
                                            async::TimePoint now) {
  auto it = conn_map.find(peer);
  if (it != conn_map.end() && v <= it->second.version) return false;
  if (connected.size() > kMaxConnectedPeers) return false;
  if (it == conn_map.end() && conn_map.size() >= kMaxRoutePeers) return false;
  conn_map[peer] = RouteConnInfo{std::move(connected), v, now};
  return true;
}

std::optional<bool> SyncedRouteInfo::apply_conn_bitmap(const ppb::RouteConnBitmap& m, async::TimePoint now,
                                                       const std::function<bool(RoutePeerId)>& accept) {
  if (!proto::peer_rpc::conn_bitmap_complete(m)) return std::nullopt;
  const std::size_t n = m.peer_ids.size();
  bool changed = false;
  for (std::size_t i = 0; i < n; ++i) {
    const auto& row = m.peer_ids[i];
    if (!accept(row.peer_id)) continue;
    std::set<RoutePeerId> connected;
    for (std::size_t j = 0; j < n; ++j)
      if (proto::peer_rpc::conn_bitmap_test(m.bitmap, n, i, j)) connected.insert(m.peer_ids[j].peer_id);
    changed |= update_peer_conn_info(row.peer_id, row.version, std::move(connected), now);
  }
  return changed;
}

bool SyncedRouteInfo::apply_conn_list(const ppb::RouteConnPeerList& l, async::TimePoint now,
                                      const std::function<bool(RoutePeerId)>& accept) {
  bool changed = false;
  for (const auto& e : l.peer_conn_infos) {
    if (!e.peer_id || !accept(e.peer_id->peer_id)) continue;
    std::set<RoutePeerId> connected(e.connected_peer_ids.begin(), e.connected_peer_ids.end());
    changed |= update_peer_conn_info(e.peer_id->peer_id, e.peer_id->version, std::move(connected), now);
  }
  return changed;
}

std::size_t foreign_entry_bytes(const ppb::ForeignNetworkRouteInfoKey& key, const ppb::ForeignNetworkRouteInfoEntry& e) {
  // A red-black tree node: three pointers and a colour beside the pair.
  constexpr std::size_t kNodeOverhead = 4 * sizeof(void*);
  return kNodeOverhead + sizeof(key) + sizeof(e) + key.network_name.size() +
         e.foreign_peer_ids.size() * sizeof(RoutePeerId) + e.network_secret_digest.size();
}

ForeignUsage SyncedRouteInfo::foreign_usage() const {
  ForeignUsage u;
  for (const auto& [key, entry] : foreign_network) {
    u.bytes += foreign_entry_bytes(key, entry);
    ++u.count;
    ++u.per_owner[key.peer_id];
  }
  return u;
}

ForeignUpdate SyncedRouteInfo::update_foreign(const ppb::RouteForeignNetworkInfos::Info& item, std::int64_t now_unix,
                                              ForeignUsage& usage) {
  if (!item.key || !item.value) return ForeignUpdate::Malformed;
  if (item.value->foreign_peer_ids.size() > kMaxRoutePeers) return ForeignUpdate::OverCap;
  auto it = foreign_network.find(*item.key);
  if (it != foreign_network.end() && item.value->version <= it->second.version) return ForeignUpdate::Stale;
  const std::size_t old_bytes = it == foreign_network.end() ? 0 : foreign_entry_bytes(it->first, it->second);
  const std::size_t new_bytes = foreign_entry_bytes(*item.key, *item.value);
  auto& owned = usage.per_owner[item.key->peer_id];
  const bool added = it == foreign_network.end();
  if (added && (owned >= kMaxForeignEntriesPerOwner || usage.count >= kMaxForeignEntries)) return ForeignUpdate::OverCap;
  if (usage.bytes - old_bytes + new_bytes > kMaxForeignBytes) return ForeignUpdate::OverCap;
  usage.bytes = usage.bytes - old_bytes + new_bytes;
  if (added) {
    ++owned;
    ++usage.count;
  }
  auto entry = *item.value;
  entry.last_update = pb::google::protobuf::Timestamp{.seconds = now_unix, .nanos = 0};
  foreign_network[*item.key] = std::move(entry);
  return ForeignUpdate::Stored;
}

std::size_t SyncedRouteInfo::expire_foreign(std::int64_t now_unix, std::int64_t max_age,
                                            const std::function<bool(RoutePeerId)>& keep) {
  return std::erase_if(foreign_network, [&](const auto& kv) {
    if (keep(kv.first.peer_id)) return false;
    const std::int64_t updated = kv.second.last_update ? kv.second.last_update->seconds : 0;
    return now_unix - updated > max_age;
  });
}

ppb::RouteConnBitmap SyncedRouteInfo::build_conn_bitmap(const InclusionTest& include) const {
  std::map<RoutePeerId, std::uint32_t> versions;
  for (const auto& [peer, ci] : conn_map) {
    if (!include(peer)) continue;
    auto& v = versions[peer];
    v = std::max(v, ci.version);
  }
  for (const auto& [peer, ci] : conn_map) {
    if (!include(peer)) continue;
    for (RoutePeerId p : ci.connected_peers)
      if (versions.size() < kMaxBitmapPeers || versions.contains(p)) versions.try_emplace(p, 0);
  }
  ppb::RouteConnBitmap m;
  std::map<RoutePeerId, std::size_t> index;
  for (const auto& [peer, v] : versions) {
    index[peer] = m.peer_ids.size();
    m.peer_ids.push_back(ppb::PeerIdVersion{.peer_id = peer, .version = v});
  }
  const std::size_t n = m.peer_ids.size();
  m.bitmap.assign(proto::peer_rpc::conn_bitmap_len(n), 0);
  for (const auto& [peer, i] : index) {
    auto it = conn_map.find(peer);
    if (it == conn_map.end() || !include(peer)) continue;
    for (RoutePeerId p : it->second.connected_peers)
      if (auto j = index.find(p); j != index.end()) proto::peer_rpc::conn_bitmap_set(m.bitmap, n, i, j->second);
  }
  return m;
}

ppb::RouteForeignNetworkSummary SyncedRouteInfo::summarize_foreign_networks(bool fill_peer_id) const {
  ppb::RouteForeignNetworkSummary s;
  for (const auto& [key, entry] : foreign_network) {
    auto& info = s.info_map[key.peer_id];
    if (fill_peer_id) info.peer_id = key.peer_id;
    info.network_count += 1;
    info.peer_count += static_cast<std::uint32_t>(entry.foreign_peer_ids.size());
  }
  return s;
}

ConnLists SyncedRouteInfo::conn_lists() const {
  ConnLists out;
  for (const auto& [peer, ci] : conn_map) out.emplace(peer, ci.connected_peers);
  return out;
}

PeerInfoMap SyncedRouteInfo::peer_info_map() const {
  PeerInfoMap out;
  for (const auto& [peer, s] : peer_infos) out.emplace(peer, s.info);
  return out;
}

void SyncedRouteInfo::purge(RoutePeerId peer) {
  peer_infos.erase(peer);
  conn_map.erase(peer);
  std::erase_if(foreign_network, [peer](const auto& kv) { return kv.first.peer_id == peer; });
}

}  // namespace tessarin::route
