// What the connection's handshake driver uses beside the machines
// (handshake_machine.h): waiting for a handshake packet, sending one, the
// network-secret proof, key trust, the peer id the node uses toward a
// foreign network, and the control counters.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "crypto/noise.h"
#include "crypto/primitives.h"
#include "crypto/secret_proof.h"
#include "pb/peer_rpc.pb.h"
#include "peers/conn/conn_info.h"
#include "peers/core/core_error.h"
#include "peers/machines/handshake_machine.h"
#include "peers/conn/peer_conn.h"

namespace tessarin::peers {

// Packets of other types kept while a handshake packet is awaited.
inline constexpr size_t kMaxEarlyPackets = 16;

// Access to the connection's internals for the handshake driver.
struct HandshakeAccess {
  static bool has_info(const PeerConn& c);
  static void set_my_peer_id(PeerConn& c, uint32_t id) { c.my_peer_id_->store(id); }
  // Stores the outcome: info, Noise result, session slot, peer-id cell, side.
  static void finish(PeerConn& c, pb::peer_rpc::HandshakeRequest info, std::optional<NoiseHandshakeResult> noise,
                     bool is_client);
  // The first packet with a peer header and type `type` (kAnyPacketType:
  // any) before `deadline`, none at it; up to kMaxEarlyPackets of other
  // types are kept for the receive loop, the rest dropped. Over a tunnel
  // that loses datagrams, meanwhile, the awaited message is sent again on
  // its schedule and a repeat of the message answered last gets its answer
  // again.
  static boost::asio::awaitable<CoreResult<std::optional<tunnel::ZCPacket>>> wait_packet(PeerConn& c, uint8_t type,
                                                                                          async::TimePoint deadline);
  // Sends a handshake message (see HandshakeSend); what it sends again is
  // counted on the message's label, as the message was.
  static boost::asio::awaitable<CoreResult<void>> send(PeerConn& c, HandshakeSend sent);
  // What a handshake on `c` knows of its node, as of now.
  static HandshakeNode node_view(const PeerConn& c);
};

// The running proof MAC of the node's network; none without a secret.
std::optional<crypto::SecretProof> secret_proof_mac(const node::GlobalCtx& ctx, crypto::ByteSpan challenge);

// Chooses the node's peer id toward `client_network` (see the server
// handshake); writes the name to `out_network` when it is foreign.
CoreResult<void> assign_peer_id_for_network(ServerHandshakeHost& host, std::optional<std::string>& out_network,
                                            PeerConn& conn, const std::string& client_network);

// Whether `key` is a trusted credential key of `network` that has not
// expired; for the node's own network its own generated credentials count.
bool is_pubkey_trusted_or_own_credential(const node::GlobalCtx& ctx, crypto::ByteSpan key,
                                         const std::string& network, int64_t now_unix);

// "peer id conflict" when the peer claims the id the node uses.
CoreResult<void> check_peer_id_conflict(const PeerConn& conn);

// Control-traffic counters of one network.
void count_control_tx(const node::GlobalCtx& ctx, std::string_view network, size_t bytes);
void count_control_rx(const node::GlobalCtx& ctx, std::string_view network, size_t bytes);

}  // namespace tessarin::peers
