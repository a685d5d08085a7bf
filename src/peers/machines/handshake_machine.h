// The connection handshakes as machines without I/O. A received handshake
// message and `now` go in; out come the messages to send, what to count,
// what the driver must do before the next step (choose the node's id toward
// a foreign network, take the store's handshake lock), the verdict with the
// keys and results, and the next deadline. The connection
// (peer_conn_handshake.cpp) owns the tunnel, the timers, the lock and the
// resends; the tests drive the machines on a fake clock.
//
// Client: legacy (one request each way) or Noise XX (messages 1 and 3).
// Server: waits for the first packet and answers in its mode (message 2).
//
// Thread-safety: none; one handshake, one task. The session table is shared
// and guarded by itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time_source.h"
#include "config/records.h"
#include "crypto/noise.h"
#include "crypto/primitives.h"
#include "crypto/secret_proof.h"
#include "pb/peer_rpc.pb.h"
#include "peers/core/core_error.h"
#include "peers/machines/noise_result.h"
#include "peers/session/session_table.h"
#include "tunnel/packet/packet.h"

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
// An awaited packet type that stands for any.
inline constexpr uint8_t kAnyPacketType = 255;

struct StaticKeypair {
  crypto::SecretKey32 private_key;
  crypto::Key32 public_key{};
};

// The key pair of a secure-mode configuration. Texts: "local private key is
// not set", "failed to decode private key: "+, "invalid private key
// length: "+; a configured public key that is not X25519(private) is refused.
Result<StaticKeypair> decode_static_keypair(const config::SecureModeConfig& config);

// What a handshake knows of its node; the driver fills it from the node's
// context when the handshake starts.
struct HandshakeNode {
  config::NetworkIdentity own;
  // The node's secure mode: Noise XX when present and enabled, else legacy.
  std::optional<config::SecureModeConfig> secure_mode;
  uint32_t my_peer_id = 0;
  std::string my_algo;      // the connection's cipher, in message 1 and the result
  std::string server_algo;  // what a server answers with in message 2
  SessionTable* sessions = nullptr;
  // The running proof MAC of the network secret; none without a secret.
  std::function<std::optional<crypto::SecretProof>(crypto::ByteSpan challenge)> secret_proof;
  // Whether `key` is trusted for `network` (trusted keys, the node's own
  // credentials) at the wall time of the call.
  std::function<bool(crypto::ByteSpan key, const std::string& network)> trusted;

  bool noise() const { return secure_mode && secure_mode->enabled; }
};

// A message to send. A repeat of `answers` gets it again; `awaits`: it wants
// an answer and is sent again until one comes (handshake_resend.h).
struct HandshakeSend {
  tunnel::ZCPacket packet;
  std::optional<tunnel::ZCPacket> answers{};
  bool awaits = false;
  std::string label;    // the network its bytes count on
  bool legacy = false;  // a legacy request: a failed send has its own text
};

struct HandshakeAccepted {
  pb::peer_rpc::HandshakeRequest info;             // what the connection stores of its peer
  std::optional<NoiseHandshakeResult> noise;       // keys, session and proofs (Noise only)
};

// The driver holds the store's handshake lock for `key` from now to the end.
struct HandshakeLockRequest {
  SessionKey key;
  HandshakeRole role = HandshakeRole::Initiator;
  // A waiter goes on without the lock after this long (the responder).
  std::optional<SteadyDuration> give_up_after;
};

struct HandshakeCount {
  std::string label;
  size_t bytes = 0;
};

// One step's actions, carried out in this order: count `rx`; choose the id
// toward `choose_id_for` and take `lock`, then resume(); stop at a refusal;
// settle an acceptance before the sends when `settle_first`; send; settle
// an acceptance; else wait for `await` until `deadline`.
struct HandshakeOut {
  std::optional<HandshakeCount> rx;
  std::optional<std::string> choose_id_for;  // the client's network (server)
  std::optional<HandshakeLockRequest> lock;
  std::vector<HandshakeSend> send;
  bool settle_first = false;
  std::optional<CoreResult<HandshakeAccepted>> verdict;
  std::optional<uint8_t> await;
  std::optional<SteadyTime> deadline;

  bool needs_resume() const { return choose_id_for.has_value() || lock.has_value(); }
  static HandshakeOut refused(CoreError e);
};

class HandshakeMachine {
 public:
  virtual ~HandshakeMachine() = default;
  virtual HandshakeOut start(SteadyTime now) = 0;
  // A received packet of the awaited type.
  virtual HandshakeOut on_packet(const tunnel::ZCPacket& packet, SteadyTime now) = 0;
  // After the driver did what the last step asked; `my_peer_id` is the
  // node's id on this connection now.
  virtual HandshakeOut resume(uint32_t my_peer_id, SteadyTime now) = 0;
  // The deadline passed without the awaited packet.
  HandshakeOut on_deadline(SteadyTime) { return HandshakeOut::refused(CoreError::timeout("deadline has elapsed")); }
};

// The dialling side. `expected_peer_id`: the dialler's hint. `pinned`: the
// key configured for the dialled URL, or the error reading it.
struct ClientHandshakeParams {
  HandshakeNode node;
  std::optional<uint32_t> expected_peer_id;
  CoreResult<std::optional<crypto::Key32>> pinned = std::nullopt;
};

std::unique_ptr<HandshakeMachine> make_client_handshake(ClientHandshakeParams params);
// The accepting side.
std::unique_ptr<HandshakeMachine> make_server_handshake(HandshakeNode node);

// The connection's static key pair. "secure mode config not set" (wait
// resp error) or "base64 decode failed: "+inner (anyhow error).
CoreResult<StaticKeypair> local_static_keypair(const std::optional<config::SecureModeConfig>& secure_mode);

struct ClientAuthInput {
  std::optional<crypto::ByteSpan> proof;
  crypto::ByteSpan challenge;
  std::optional<crypto::Key32> remote_static;
  bool has_secret = false;
  std::string network;
};
// NetworkSecretConfirmed when the proof verifies, PeerVerified when the key
// is trusted, else "authentication failed: invalid proof and unknown
// credential".
CoreResult<pb::peer_rpc::SecureAuthLevel> verify_client_auth(const HandshakeNode& node, const ClientAuthInput& in);

pb::peer_rpc::PeerIdentityType classify_peer_identity(const std::string& network,
                                                      pb::peer_rpc::SecureAuthLevel level, bool same_network,
                                                      bool proof_present, bool shared_node);

// The node's legacy request from `from`; the digest only when `same_identity`.
tunnel::ZCPacket legacy_request(const config::NetworkIdentity& own, uint32_t from, bool same_identity);

pb::peer_rpc::HandshakeRequest build_handshake_rsp(const NoiseHandshakeResult& result);
// An accepted Noise handshake: `result` completed with the keys and hash of
// `hs` and the connection's cipher, and the request built from it.
HandshakeAccepted accept_noise(NoiseHandshakeResult result, const StaticKeypair& keys,
                               const crypto::NoiseHandshake& hs, const std::string& my_algo);

// Whether the node has a network secret (present and non-empty).
bool has_network_secret(const config::NetworkIdentity& identity);

}  // namespace tessarin::peers
