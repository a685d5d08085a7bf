// Connection states of the KCP endpoint: the state every incoming packet is
// judged in (kcp_state_on_packet, a pure function with the full transition
// table), the per-connection state record, and the endpoint's error kinds.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "async/clock.h"
#include "async/notifier.h"
#include "base/error.h"
#include "kcp_endpoint/packet_def.h"
#include "tunnel/packet/bytes.h"

namespace tessarin::kcp_endpoint {

enum class KcpFsmState : uint8_t {
  Closed = 0,       // closed or reset; waits for the sweep
  Listen = 1,       // never stored: how the first packet of an unknown id is judged
  SynReceived = 2,  // SYN answered with SYN|ACK
  SynSent = 3,      // SYN sent, waiting for SYN|ACK
  Established = 4,
  LocalClosed = 5,  // this side sent FIN, the peer has not
  PeerClosed = 6,   // the peer's FIN arrived, this side has not closed
};
std::string_view to_string(KcpFsmState s);

class KcpEndpointError {
 public:
  enum class Kind : uint8_t {
    InvalidState = 0,
    InvalidStateNeedRst = 1,
    ConnectioinReset = 2,  // declared for the wire's error numbering; never returned
    CreateConnectionFailed = 3,
    GeneralError = 4,
    ConnectTimeout = 5,
    Shutdown = 6,
  };

  KcpEndpointError(Kind kind) : kind_(kind) {}  // NOLINT: implicit on purpose
  static KcpEndpointError general(Error e) {
    KcpEndpointError out(Kind::GeneralError);
    out.general_ = std::move(e);
    return out;
  }

  Kind kind() const { return kind_; }
  // The failure a GeneralError carries (empty otherwise).
  const Error& general_error() const { return general_; }
  // Display text: "Invalid state", "Connect timeout", ...
  std::string to_string() const;
  // The kind's name; a GeneralError with its failure: "GeneralError(connect failed)".
  std::string debug_string() const;
  bool operator==(const KcpEndpointError&) const = default;

 private:
  Kind kind_;
  Error general_;
};

// Judges one packet (at least 14 bytes) in state `fsm`, moving `fsm` on.
// Success: the packet belongs to the connection in its (new) state.
// InvalidState: drop it. InvalidStateNeedRst: drop it; `answer` now holds an
// RST. Answers are fresh 14-byte packets with zero ids (the caller writes
// the connection id in). Never waits, takes no lock.
Result<void, KcpEndpointError> kcp_state_on_packet(KcpFsmState& fsm, const KcpPacket& packet,
                                                    std::optional<KcpPacket>& answer);

// The state table's value for one connection.
struct KcpConnectionState {
  explicit KcpConnectionState(KcpFsmState initial, async::TimePoint now, uint32_t peer)
      : last_recv_time(now), notify(std::make_shared<async::Notifier>()), fsm(initial), peer(peer) {}

  // Creation, or the last packet received with this id.
  async::TimePoint last_recv_time;
  // Signalled whenever a received packet changes `fsm`; keeps one pending
  // wake-up, so connect sees a change that came before it waited.
  std::shared_ptr<async::Notifier> notify;
  // The SYN's payload: the data given to connect, or a copy of what arrived.
  tunnel::Bytes conn_data;
  KcpFsmState fsm;
  // The other side's session id (dst for our connects, src for accepted
  // SYNs); entries a peer opened are capped per peer under it.
  uint32_t peer;
  // Opened by our connect (not accepted from a SYN).
  bool initiator = false;
};

// "KcpConnectionState { fsm: Established }"
std::string to_string(const KcpConnectionState& s);

}  // namespace tessarin::kcp_endpoint

template <>
struct fmt::formatter<tessarin::kcp_endpoint::KcpEndpointError> : fmt::formatter<std::string_view> {
  auto format(const tessarin::kcp_endpoint::KcpEndpointError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.debug_string(), ctx);
  }
};
