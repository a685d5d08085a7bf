// The connection's tunnel filter: counts every packet in each direction
// (before any decryption) and seals/opens the packets between the
// connection's two endpoints with the peer's session (what is sealed is
// secure_codec's decision). Handshakes and relay handshakes pass in the
// clear. An unsealed packet of a sessioned type between the
// endpoints is dropped: a neighbour must not inject plaintext with any
// sender id. A foreign-network carrier then passes the connection owner's
// gate, which knows which neighbours may hand over which hosted network.
// What opened and what did not is told to the pinger (PeerEvidence). A
// farewell of the peer ends the stream.
//
// Thread-safety: the state is shared by the connection, its stream and its
// sink; each field is atomic or under the state's mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "peers/core/drop_reason.h"
#include "peers/session/peer_session.h"
#include "peers/conn/throughput.h"
#include "tunnel/tunnel.h"

namespace tessarin::node {
class GlobalCtx;
}

namespace tessarin::peers {

// Whether a foreign-network carrier handed over by the connection's peer
// `via_peer` may go on (opened already, when it was sealed).
using CarrierGate = std::function<bool(uint32_t via_peer, const tunnel::ZCPacket& carrier)>;
// Whether a relayed packet naming `from` as its sender may come from the
// connection's peer `via_peer` (relayed_sender_plausible over the owner's
// route).
using RelayedGate = std::function<bool(uint32_t via_peer, uint32_t from)>;

struct ConnFilterState {
  ConnFilterState(std::shared_ptr<std::atomic<uint32_t>> my_peer_id, std::shared_ptr<Throughput> throughput)
      : my_peer_id(std::move(my_peer_id)), throughput(std::move(throughput)) {}

  std::shared_ptr<PeerSession> session() const {
    std::lock_guard lock(mu);
    return session_;
  }
  void set_session(std::shared_ptr<PeerSession> s) {
    std::lock_guard lock(mu);
    has_session_.store(s != nullptr);
    session_ = std::move(s);
  }
  // Without the lock: packets no session covers need only this.
  bool has_session() const { return has_session_.load(); }
  std::optional<uint32_t> peer_id() const {
    const int64_t v = peer_id_.load();
    return v < 0 ? std::nullopt : std::optional<uint32_t>(uint32_t(v));
  }
  void set_peer_id(uint32_t id) { peer_id_.store(int64_t(id)); }
  std::shared_ptr<const CarrierGate> carrier_gate() const {
    std::lock_guard lock(mu);
    return gate_;
  }
  void set_carrier_gate(CarrierGate gate) {
    std::lock_guard lock(mu);
    gate_ = std::make_shared<const CarrierGate>(std::move(gate));
  }

  std::shared_ptr<const RelayedGate> relayed_gate() const {
    std::lock_guard lock(mu);
    return relayed_gate_;
  }
  void set_relayed_gate(RelayedGate gate) {
    std::lock_guard lock(mu);
    relayed_gate_ = std::make_shared<const RelayedGate>(std::move(gate));
  }

  const std::shared_ptr<std::atomic<uint32_t>> my_peer_id;
  const std::shared_ptr<Throughput> throughput;
  const std::shared_ptr<PeerEvidence> evidence = std::make_shared<PeerEvidence>();
  DropCounters drops;  // received packets the filter refused, by reason
  // The farewell went into the transport, and a flush after it returned.
  std::atomic<bool> goodbye_written{false};
  std::atomic<bool> goodbye_flushed{false};

 private:
  mutable std::mutex mu;
  std::shared_ptr<PeerSession> session_;  // guarded by mu
  std::shared_ptr<const CarrierGate> gate_;  // guarded by mu
  std::shared_ptr<const RelayedGate> relayed_gate_;  // guarded by mu
  std::atomic<bool> has_session_{false};
  std::atomic<int64_t> peer_id_{-1};      // -1: not known yet
};

// The farewell a node that stops sends on each connection: a Pong whose
// payload no Ping of the pinger ever had (sequence 0xffffffff, then
// "bye!"), so a peer that does not know it drops it as a late Pong. Its
// header is that of a Pong to the receiver's Ping, so it is sealed like one.
// The receiver ends the connection's stream on it: the peer is gone.
//  0        4        8
//  +--------+--------+
//  |ffffffff| "bye!" |
//  +--------+--------+
tunnel::ZCPacket goodbye_packet(uint32_t my_peer_id, uint32_t peer_id);
// Whether `packet` (opened) is a farewell.
bool is_goodbye(const tunnel::ZCPacket& packet);
// An RPC response (the node's own or one it relays): it answers a call that
// came in, so the liveness watcher expects nothing back for it.
bool is_reply(const tunnel::ZCPacket& packet);

// The filter's drops in the statistics as "traffic_packets_dropped"
// {network_name, reason "conn_<reason>"}, every connection of the node
// through one sink. Before the filter sees a packet.
void report_filter_drops(ConnFilterState& state, const node::GlobalCtx& ctx);

// Wraps both halves of a split tunnel.
std::pair<tunnel::StreamPtr, tunnel::SinkPtr> make_session_filter(tunnel::StreamPtr stream, tunnel::SinkPtr sink,
                                                                  std::shared_ptr<ConnFilterState> state);

// The filter's decisions, exposed for tests and the fuzz target.
// Outgoing: seals when it should; an error leaves the packet unsent.
Result<void> filter_outgoing(ConnFilterState& state, tunnel::ZCPacket& packet);
// Incoming: false when the packet is to be dropped (counted in state.drops).
bool filter_incoming(ConnFilterState& state, tunnel::ZCPacket& packet);

}  // namespace tessarin::peers
