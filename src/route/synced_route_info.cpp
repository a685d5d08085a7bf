#include "route/synced_route_info.h"

#include <algorithm>

#include "proto/peer_rpc/conn_bitmap.h"

namespace tessarin::route {

bool SyncedRouteInfo::update_peer_info(const ppb::RoutePeerInfo& info, async::TimePoint now) {
  auto it = peer_infos.find(info.peer_id);
  if (it != peer_infos.end() && info.version <= it->second.info.version) return false;
  if (it == peer_infos.end() && peer_infos.size() >= kMaxRoutePeers) return false;
  auto& slot = peer_infos[info.peer_id];
  slot.info = info;
  slot.received = now;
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

bool SyncedRouteInfo::update_foreign(const ppb::RouteForeignNetworkInfos::Info& item, async::TimePoint,
                                     std::int64_t now_unix) {
  if (!item.key || !item.value) return false;
  auto it = foreign_network.find(*item.key);
  if (it != foreign_network.end() && item.value->version <= it->second.version) return false;
  auto entry = *item.value;
  entry.last_update = pb::google::protobuf::Timestamp{.seconds = now_unix, .nanos = 0};
  foreign_network[*item.key] = std::move(entry);
  return true;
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
