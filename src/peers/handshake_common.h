// The pieces both handshake sides use: waiting for a handshake packet,
// the node's static key pair, the network-secret proof, the client's
// authentication level and identity type, the legacy request, and the peer
// id the node uses toward a foreign network.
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
#include "peers/conn_info.h"
#include "peers/core_error.h"
#include "peers/peer_conn.h"

namespace tessarin::peers {

inline constexpr std::chrono::seconds kHandshakeWaitTimeout{5};
// How long a responder handshake waits for another one of the same peer id
// and network before it goes on without the lock.
inline constexpr std::chrono::seconds kResponderLockWait{2};
// The network label of the control counters a server counts a handshake
// on: before the client proved anything, the name it sends is not trusted to
// make a label of its own.
inline constexpr std::string_view kUnauthenticatedLabel = "unauthenticated";
inline constexpr uint32_t kHandshakeMagic = 0xd1e1a5e1;
inline constexpr uint32_t kHandshakeVersion = 1;
// Announced in the handshake's features (the legacy request, and the first
// two Noise messages, where an older peer skips the field): this node reads
// TCP frames of up to kTcpMaxSuperFrameBody and takes whole super-packets
// (DataGso).
inline constexpr std::string_view kSuperPacketFeature = "super-packets";
// The features of `announced` that this node knows, each once: a peer's
// list is kept only as far as it means something here.
std::vector<std::string> known_features(const std::vector<std::string>& announced);
// wait_handshake_packet: any packet type.
inline constexpr uint8_t kAnyPacketType = 255;
// Packets of other types kept while a handshake packet is awaited.
inline constexpr size_t kMaxEarlyPackets = 16;

struct StaticKeypair {
  crypto::SecretKey32 private_key;
  crypto::Key32 public_key{};
};

// The key pair of a secure-mode configuration. Texts: "local private key is
// not set", "failed to decode private key: "+, "invalid private key
// length: "+; a configured public key that is not X25519(private) is refused.
Result<StaticKeypair> decode_static_keypair(const config::SecureModeConfig& config);

// What a sent handshake message is to the exchange, for the resends over a
// tunnel that loses datagrams (handshake_resend.h).
struct SentAs {
  const tunnel::ZCPacket* answers = nullptr;  // the received message it answers
  bool awaits = false;                        // it wants an answer
};

// Access to the connection's internals for the handshake helpers.
struct HandshakeAccess {
  static PeerConnDeps const& deps(const PeerConn& c) { return c.deps_; }
  static const std::optional<config::SecureModeConfig>& secure_mode(const PeerConn& c) { return c.secure_mode_; }
  static const std::string& my_algo(const PeerConn& c) { return c.my_encrypt_algo_; }
  static bool has_info(const PeerConn& c);
  static void set_my_peer_id(PeerConn& c, uint32_t id) { c.my_peer_id_->store(id); }
  // Stores the outcome: info, Noise result, session slot, peer-id cell, side.
  static void finish(PeerConn& c, pb::peer_rpc::HandshakeRequest info, std::optional<NoiseHandshakeResult> noise,
                     bool is_client);
  // Completes `result` with the keys and hash of `hs` and the connection's
  // algorithm, stores it with the request built from it, and runs the peer
  // id conflict check.
  static CoreResult<void> finish_noise(PeerConn& c, NoiseHandshakeResult result, const StaticKeypair& keys,
                                       const crypto::NoiseHandshake& hs, bool is_client);
  static boost::asio::awaitable<CoreResult<tunnel::ZCPacket>> wait_packet(PeerConn& c, uint8_t type);
  // Sends a handshake message; what it sends again is counted on
  // `count_network`, as the message was.
  static boost::asio::awaitable<CoreResult<void>> send(PeerConn& c, tunnel::ZCPacket packet, SentAs as,
                                                       const std::string& count_network);
};

// The first packet with a peer header and type `type` (kAnyPacketType: any),
// within kHandshakeWaitTimeout; up to kMaxEarlyPackets of other types are
// kept for the receive loop, the rest dropped. Over a tunnel that loses
// datagrams, meanwhile, the awaited message is sent again on its schedule
// and a repeat of the message answered last gets its answer again.
boost::asio::awaitable<CoreResult<tunnel::ZCPacket>> wait_handshake_packet(PeerConn& conn, uint8_t type);

// The running proof MAC of the node's network; none without a secret.
std::optional<crypto::SecretProof> secret_proof_mac(const node::GlobalCtx& ctx, crypto::ByteSpan challenge);

// The connection's static key pair. "secure mode config not set" (wait
// resp error) or "base64 decode failed: "+inner (anyhow error).
CoreResult<StaticKeypair> local_static_keypair(const PeerConn& conn);

// Chooses the node's peer id toward `client_network` (see the server
// handshake); writes the name to `out_network` when it is foreign.
CoreResult<void> assign_peer_id_for_network(ServerHandshakeHost& host, std::optional<std::string>& out_network,
                                            PeerConn& conn, const std::string& client_network);

// Whether `key` is a trusted credential key of `network` that has not
// expired; for the node's own network its own generated credentials count.
bool is_pubkey_trusted_or_own_credential(const node::GlobalCtx& ctx, crypto::ByteSpan key,
                                         const std::string& network, int64_t now_unix);

struct ClientAuthInput {
  std::optional<crypto::ByteSpan> proof;
  crypto::ByteSpan challenge;
  std::optional<crypto::Key32> remote_static;
  std::optional<crypto::Key32> pinned;
  bool has_secret = false;
  std::string network;
};
// NetworkSecretConfirmed when the proof verifies, PeerVerified when the key
// is pinned or trusted, else "authentication failed: invalid proof and
// unknown credential".
CoreResult<pb::peer_rpc::SecureAuthLevel> verify_client_auth(const PeerConn& conn, const ClientAuthInput& in);

pb::peer_rpc::PeerIdentityType classify_peer_identity(const std::string& network,
                                                      pb::peer_rpc::SecureAuthLevel level, bool same_network,
                                                      bool proof_present, bool shared_node);

// Sends the node's legacy request; the digest only when `same_identity`.
// Counted on the control counters of `count_network`.
boost::asio::awaitable<CoreResult<void>> send_handshake_request(PeerConn& conn, bool same_identity,
                                                                const std::string& count_network, SentAs as);

pb::peer_rpc::HandshakeRequest build_handshake_rsp(const NoiseHandshakeResult& result);

// "peer id conflict" when the peer claims the id the node uses.
CoreResult<void> check_peer_id_conflict(const PeerConn& conn);

// Control-traffic counters of one network.
void count_control_tx(const node::GlobalCtx& ctx, std::string_view network, size_t bytes);
void count_control_rx(const node::GlobalCtx& ctx, std::string_view network, size_t bytes);

// Whether the node has a network secret (present and non-empty).
bool has_network_secret(const config::NetworkIdentity& identity);

}  // namespace tessarin::peers
