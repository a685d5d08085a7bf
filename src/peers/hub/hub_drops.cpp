#include "peers/hub/hub_drops.h"

#include "node/drop_stats.h"

#include "peers/relay/relay_peer_map.h"

namespace tessarin::peers {

const CoreError& handshake_queue_full() {
  static const CoreError e = CoreError::tunnel("handshake queue full");
  return e;
}

CoreError relay_send_error(const Error& e) {
  if (e.is(kNextHopFull)) return next_hop_full();
  if (e.is(kHandshakeQueueFull)) return handshake_queue_full();
  if (e.is(kRelayNoNextHop)) return {CoreErrorKind::RouteError, e.full_text()};
  return CoreError::anyhow(e.full_text());
}

std::optional<HubDrop> send_drop(const CoreError& e) {
  if (e == next_hop_full()) return HubDrop::NextHopFull;
  if (e == handshake_queue_full()) return HubDrop::HandshakeQueueFull;
  if (e.kind() == CoreErrorKind::RouteError || e.kind() == CoreErrorKind::PeerNoConnectionError) {
    return HubDrop::NoRoute;
  }
  return std::nullopt;
}

void HubDrops::bind(node::StatsManager& stats, const std::string& network_name) {
  node::report_drops(counts_, &stats, {.labels = {{"network_name", network_name}}}, to_string);
}

}  // namespace tessarin::peers
