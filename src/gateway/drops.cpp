#include "gateway/drops.h"

#include "node/drop_stats.h"

namespace tessarin::gateway {

std::string_view to_string(GatewayDrop d) {
  switch (d) {
    case GatewayDrop::ForeignSource: return "foreign_source";
    case GatewayDrop::Refused: return "refused";
    case GatewayDrop::OverCap: return "over_cap";
    case GatewayDrop::OtherPeerFlow: return "other_peer_flow";
    case GatewayDrop::Fragment: return "fragment";
    case GatewayDrop::Malformed: return "malformed";
    case GatewayDrop::UnsolicitedReply: return "unsolicited_reply";
    case GatewayDrop::SendFailed: return "send_failed";
    case GatewayDrop::QueueFull: return "queue_full";
    case GatewayDrop::NoFlow: return "no_flow";
  }
  return "unknown";
}

void GatewayDrops::report_packets(node::StatsManager* stats, const std::string& transport,
                                  const std::string& network) {
  const node::DropFamily family{.labels = {{"network_name", network}, {"transport", transport}}, .prefix = "proxy_"};
  // A refusal is reported by its cause alone.
  node::report_drops(counts_, stats, family,
                     [](GatewayDrop d) { return d == GatewayDrop::Refused ? std::string_view() : to_string(d); });
  node::report_drops(refusals_, stats, family, to_string);
}

void GatewayDrops::report_streams(node::StatsManager* stats, const std::string& transport,
                                  const std::string& network) {
  const node::DropFamily family{.metric = "proxy_streams_refused",
                                .labels = {{"network_name", network}, {"transport", transport}}};
  node::report_drops(counts_, stats, family, [](GatewayDrop d) {
    return d == GatewayDrop::ForeignSource || d == GatewayDrop::Malformed ? to_string(d) : std::string_view();
  });
  node::report_drops(refusals_, stats, family, to_string);
}

}  // namespace tessarin::gateway
