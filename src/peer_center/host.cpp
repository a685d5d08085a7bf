#include "peer_center/host.h"

#include <algorithm>

namespace tessarin::peer_center {

std::optional<pb::peer_rpc::DirectConnectedPeerInfo> direct_peer_info(const std::vector<peers::PeerConnInfo>& conns) {
  std::optional<std::uint32_t> best_us;
  for (const auto& c : conns) {
    if (!c.stats) continue;
    best_us = std::min(best_us.value_or(c.stats->latency_us), c.stats->latency_us);
  }
  if (!best_us) return std::nullopt;
  pb::peer_rpc::DirectConnectedPeerInfo info;
  info.latency_ms = static_cast<std::int32_t>(std::max<std::uint32_t>(*best_us / 1000, 1));
  return info;
}

DirectPeers collect_direct_peers(const peers::PeerMap& map) {
  DirectPeers out;
  for (std::uint32_t id : map.list_peers()) {
    auto conns = map.list_peer_conns(id);
    if (!conns) continue;
    if (auto info = direct_peer_info(*conns)) out.emplace(id, *info);
  }
  return out;
}

}  // namespace tessarin::peer_center
