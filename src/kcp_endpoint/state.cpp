#include "kcp_endpoint/state.h"

namespace tessarin::kcp_endpoint {

std::string_view to_string(KcpFsmState s) {
  switch (s) {
    case KcpFsmState::Closed: return "Closed";
    case KcpFsmState::Listen: return "Listen";
    case KcpFsmState::SynReceived: return "SynReceived";
    case KcpFsmState::SynSent: return "SynSent";
    case KcpFsmState::Established: return "Established";
    case KcpFsmState::LocalClosed: return "LocalClosed";
    case KcpFsmState::PeerClosed: return "PeerClosed";
  }
  return "Unknown";
}

std::string KcpEndpointError::to_string() const {
  switch (kind_) {
    case Kind::InvalidState: return "Invalid state";
    case Kind::InvalidStateNeedRst: return "Invalid state need reset";
    case Kind::ConnectioinReset: return "Connection reset";
    case Kind::CreateConnectionFailed: return "Create connection failed";
    case Kind::GeneralError: return "General error";
    case Kind::ConnectTimeout: return "Connect timeout";
    case Kind::Shutdown: return "Shutdown";
  }
  return "Unknown";
}

std::string KcpEndpointError::debug_string() const {
  switch (kind_) {
    case Kind::InvalidState: return "InvalidState";
    case Kind::InvalidStateNeedRst: return "InvalidStateNeedRst";
    case Kind::ConnectioinReset: return "ConnectioinReset";
    case Kind::CreateConnectionFailed: return "CreateConnectionFailed";
    case Kind::GeneralError: return "GeneralError(" + general_.full_text() + ")";
    case Kind::ConnectTimeout: return "ConnectTimeout";
    case Kind::Shutdown: return "Shutdown";
  }
  return "Unknown";
}

namespace {

KcpPacket answer_with(uint8_t flag) {
  KcpPacket p;
  p.header_mut().set_flag(flag);
  return p;
}

std::unexpected<KcpEndpointError> need_rst(std::optional<KcpPacket>& answer) {
  answer = answer_with(flags::kRst);
  return std::unexpected(KcpEndpointError(KcpEndpointError::Kind::InvalidStateNeedRst));
}

std::unexpected<KcpEndpointError> invalid() { return std::unexpected(KcpEndpointError(KcpEndpointError::Kind::InvalidState)); }

}  // namespace

Result<void, KcpEndpointError> kcp_state_on_packet(KcpFsmState& fsm, const KcpPacket& packet,
                                                    std::optional<KcpPacket>& answer) {
  const KcpPacketHeader h = packet.header();
  const bool pure_syn = h.flags_match(true, false, false);
  const bool syn_ack = h.flags_match(true, true, false);
  const bool ack_data = h.flags_match(false, true, true);
  using S = KcpFsmState;
  switch (fsm) {
    case S::Closed:
      return need_rst(answer);
    case S::Listen:
      if (!pure_syn) return need_rst(answer);
      fsm = S::SynReceived;
      answer = answer_with(flags::kSyn | flags::kAck);
      return {};
    case S::SynReceived:
    case S::SynSent:
    case S::Established: {
      const bool completes = fsm == S::SynSent ? syn_ack : ack_data;
      if (completes) {
        if (fsm == S::SynSent) answer = answer_with(flags::kAck | flags::kData);
        fsm = S::Established;
        return {};
      }
      if (h.is_rst()) {
        fsm = S::Closed;
        return invalid();
      }
      if (h.is_fin()) {
        if (fsm == S::Established) {
          fsm = S::PeerClosed;
          return {};
        }
        fsm = S::Closed;
      }
      return need_rst(answer);
    }
    case S::LocalClosed:
      if (h.is_fin()) {
        fsm = S::Closed;
        return {};
      }
      if (h.is_rst()) {
        fsm = S::Closed;
        return invalid();
      }
      if (h.is_data()) return {};
      return invalid();
    case S::PeerClosed:
      if (h.is_rst()) fsm = S::Closed;
      return invalid();
  }
  return invalid();
}

std::string to_string(const KcpConnectionState& s) {
  return fmt::format("KcpConnectionState {{ fsm: {} }}", to_string(s.fsm));
}

}  // namespace tessarin::kcp_endpoint
