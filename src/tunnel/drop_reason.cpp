#include "tunnel/drop_reason.h"

namespace tessarin::tunnel {

std::string_view to_string(DropReason r) {
  switch (r) {
    case DropReason::Malformed: return "udp get zc packet from buf error";
    case DropReason::NoConnection: return "connection not found";
    case DropReason::NotData: return "invalid packet. msg: not data packet";
    case DropReason::RingFull: return "buffer full";
    case DropReason::StunRefused: return "udp respond stun packet error";
    case DropReason::StunBusy: return "stun answers busy";
    case DropReason::AcceptQueueFull: return "udp send conn to accept channel error";
    case DropReason::StaleSyn: return "stale syn";
    case DropReason::BadSynLength: return "udp syn packet payload len not match";
    case DropReason::HolePunchNotLoopback: return "hole punch packet should be from loopback";
    case DropReason::HolePunchInvalid: return "invalid hole punch packet";
    case DropReason::ConnectionCap: return "udp connection limit reached";
    case DropReason::SendBufferFull: return "udp send buffer full";
    case DropReason::PendingCap: return "udp pending connection limit reached";
    case DropReason::kCount: break;
  }
  return "unknown";
}

std::string_view metric_name(DropReason r) {
  switch (r) {
    case DropReason::Malformed: return "udp_malformed";
    case DropReason::NoConnection: return "udp_no_connection";
    case DropReason::NotData: return "udp_not_data";
    case DropReason::RingFull: return "udp_ring_full";
    case DropReason::StunRefused: return "udp_stun_refused";
    case DropReason::StunBusy: return "udp_stun_busy";
    case DropReason::AcceptQueueFull: return "udp_accept_queue_full";
    case DropReason::StaleSyn: return "udp_stale_syn";
    case DropReason::BadSynLength: return "udp_bad_syn_length";
    case DropReason::HolePunchNotLoopback: return "udp_hole_punch_not_loopback";
    case DropReason::HolePunchInvalid: return "udp_hole_punch_invalid";
    case DropReason::ConnectionCap: return "udp_connection_cap";
    case DropReason::SendBufferFull: return "udp_send_buffer_full";
    case DropReason::PendingCap: return "udp_pending_cap";
    case DropReason::kCount: break;
  }
  return "udp_unknown";
}

}  // namespace tessarin::tunnel
