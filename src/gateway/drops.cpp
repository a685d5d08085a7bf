#include "gateway/drops.h"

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

}  // namespace tessarin::gateway
