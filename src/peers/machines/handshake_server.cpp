// The server half of the handshake on an accepted tunnel, as a machine:
// legacy (one request each way) or Noise XX (three messages). The Noise
// responder stages its session answer without touching the store and
// commits it only after message 3 proved the client: a fresh key is all an
// unproven client ever sees.

#include "base/log.h"
#include "base/uuid.h"
#include "crypto/labels.h"
#include "crypto/noise.h"
#include "peers/machines/handshake_machine.h"
#include "peers/machines/handshake_noise.h"
#include "proto/codec.h"
#include "proto/convert.h"

namespace tessarin::peers {

TESSARIN_LOGGER("tessarin::peers::peer_conn")

namespace pr = pb::peer_rpc;

namespace {

CoreError refusal(std::string text) { return CoreError::wait_resp(std::move(text)); }

// Legacy: the identities are equal when names and digests are (two absent
// digests count as equal).
bool same_identity(const config::NetworkIdentity& own, const pr::HandshakeRequest& req) {
  if (own.network_name != req.network_name) return false;
  auto d = own.effective_digest();
  if (!d) return false;  // the peer always sends 32 bytes
  return std::equal(d->begin(), d->end(), req.network_secret_digest.begin(), req.network_secret_digest.end());
}

class ServerHandshake final : public HandshakeMachine {
 public:
  explicit ServerHandshake(HandshakeNode node) : node_(std::move(node)) {}

  HandshakeOut start(SteadyTime now) override {
    HandshakeOut out;
    out.await = kAnyPacketType;
    out.deadline = now + kHandshakeWaitTimeout;
    return out;
  }
  HandshakeOut on_packet(const tunnel::ZCPacket& packet, SteadyTime) override {
    if (!started_) return on_first(packet);
    HandshakeOut out;
    out.rx = HandshakeCount{std::string(kUnauthenticatedLabel), packet.size()};
    out.verdict = accept_msg3(packet);
    return out;
  }
  HandshakeOut resume(uint32_t my_peer_id, SteadyTime now) override {
    return request_ ? answer_legacy(my_peer_id) : send_msg2(my_peer_id, now);
  }

 private:
  HandshakeOut on_first(const tunnel::ZCPacket& packet);
  HandshakeOut on_legacy_request(const tunnel::ZCPacket& packet);
  HandshakeOut answer_legacy(uint32_t my_peer_id);
  HandshakeOut on_msg1(const tunnel::ZCPacket& packet);
  HandshakeOut send_msg2(uint32_t my_peer_id, SteadyTime now);
  CoreResult<HandshakeAccepted> accept_msg3(const tunnel::ZCPacket& packet);
  CoreResult<pr::SecureAuthLevel> authenticate_client(const pr::PeerConnNoiseMsg3Pb& msg3) const;
  NoiseHandshakeResult result(const pr::PeerConnNoiseMsg3Pb& msg3, pr::SecureAuthLevel level,
                              std::shared_ptr<PeerSession> session) const;

  HandshakeNode node_;
  bool started_ = false;  // the first packet came
  std::optional<tunnel::ZCPacket> first_;
  // Legacy: the client's request.
  std::optional<pr::HandshakeRequest> request_;
  // Noise: what message 1 said, then what message 2 answered.
  std::optional<StaticKeypair> kp_;
  std::optional<crypto::NoiseHandshake> hs_;
  std::optional<pr::PeerConnNoiseMsg1Pb> msg1_;
  uint32_t client_id_ = 0;
  bool same_network_ = false;
  std::optional<std::vector<uint8_t>> proof_;
  std::optional<StagedResponder> staged_;
  pb::common::UUID b_conn_id_;
  crypto::Digest32 h2_{};
};

HandshakeOut ServerHandshake::on_first(const tunnel::ZCPacket& packet) {
  auto h = packet.try_peer_manager_header();
  if (!h) return HandshakeOut::refused(refusal("first packet must have peer manager header"));
  started_ = true;
  first_ = packet.clone();
  const uint8_t type = h->packet_type();
  if (node_.noise() && type == uint8_t(tunnel::PacketType::NoiseHandshakeMsg1)) return on_msg1(packet);
  if (type != uint8_t(tunnel::PacketType::HandShake)) {
    return HandshakeOut::refused(refusal(fmt::format("unexpected packet type during handshake: {}", type)));
  }
  return on_legacy_request(packet);
}

HandshakeOut ServerHandshake::on_legacy_request(const tunnel::ZCPacket& packet) {
  auto req = proto::decode<pr::HandshakeRequest>(packet.payload());
  if (!req) return HandshakeOut::refused(refusal("decode handshake response error: " + req.error().text()));
  if (req->network_secret_digest.size() != 32) return HandshakeOut::refused(refusal("invalid network secret digest"));
  HandshakeOut out;
  out.choose_id_for = req->network_name;
  request_ = std::move(*req);
  return out;
}

HandshakeOut ServerHandshake::answer_legacy(uint32_t my_peer_id) {
  // What anyone may send: its text only at trace.
  if (logger().should_log(spdlog::level::trace)) logger().trace("handshake request: {}", proto::debug_text(*request_));
  HandshakeOut out;
  out.rx = HandshakeCount{std::string(kUnauthenticatedLabel), first_->size()};
  const bool same = same_identity(node_.own, *request_);
  out.verdict = HandshakeAccepted{std::move(*request_), std::nullopt};
  out.settle_first = true;
  // A client whose answer got lost repeats its request: the receive loop
  // answers it again with this one.
  out.send.push_back({.packet = legacy_request(node_.own, my_peer_id, same), .answers = std::move(first_),
                      .label = std::string(kUnauthenticatedLabel), .legacy = true});
  return out;
}

HandshakeOut ServerHandshake::on_msg1(const tunnel::ZCPacket& packet) {
  auto kp = local_static_keypair(node_.secure_mode);
  if (!kp) return HandshakeOut::refused(kp.error());
  auto hs = crypto::NoiseHandshake::responder(crypto::NoisePattern::XX, as_bytes(crypto::kNoiseXxPrologue),
                                              kp->private_key);
  if (!hs) return HandshakeOut::refused(CoreError::noise(hs.error().full_text()));
  kp_ = std::move(*kp);
  hs_.emplace(std::move(*hs));

  client_id_ = packet.try_peer_manager_header()->from_peer_id();
  auto msg1 = decode_handshake_message<pr::PeerConnNoiseMsg1Pb>(*hs_, packet, tunnel::PacketType::NoiseHandshakeMsg1);
  if (!msg1) return HandshakeOut::refused(msg1.error());
  msg1_ = std::move(*msg1);
  same_network_ = msg1_->a_network_name == node_.own.network_name;
  if (same_network_) {
    if (auto mac = node_.secret_proof(hs_->handshake_hash())) {
      auto tag = mac->finish();
      proof_.emplace(tag.begin(), tag.end());
    }
  }
  HandshakeOut out;
  out.rx = HandshakeCount{std::string(kUnauthenticatedLabel), packet.size()};
  out.choose_id_for = msg1_->a_network_name;
  // One responder handshake per peer and network at a time, so that the
  // peer's own concurrent connections do not stage from the same state; the
  // answer is staged, not applied. Nobody is authenticated yet and anyone
  // may name any peer id: a waiter gives up after kResponderLockWait and
  // goes on without the lock (the commit's compare-and-set still settles a
  // race), so strangers stalling in the lock cannot queue the peer's own
  // handshakes.
  out.lock = HandshakeLockRequest{{client_id_, msg1_->a_network_name}, HandshakeRole::Responder, kResponderLockWait};
  return out;
}

HandshakeOut ServerHandshake::send_msg2(uint32_t my_peer_id, SteadyTime now) {
  const auto& msg1 = *msg1_;
  auto staged = stage_responder_session(*node_.sessions, {client_id_, msg1.a_network_name}, msg1.a_session_generation,
                                        node_.server_algo, msg1.client_encryption_algorithm, std::nullopt);
  if (!staged) return HandshakeOut::refused(CoreError::anyhow(staged.error().full_text()));
  staged_ = std::move(*staged);
  const auto& outcome = staged_->outcome;
  b_conn_id_ = proto::uuid_to_pb(random_uuid());
  pr::PeerConnNoiseMsg2Pb msg2;
  msg2.b_network_name = node_.own.network_name;
  msg2.role_hint = same_network_ ? 1 : 2;
  msg2.action = int32_t(outcome.action);
  msg2.b_session_generation = outcome.generation;
  if (outcome.root_key) {
    const auto root = outcome.root_key->span();
    msg2.root_key_32.emplace(root.begin(), root.end());
  }
  msg2.initial_epoch = outcome.initial_epoch;
  msg2.b_conn_id = b_conn_id_;
  msg2.a_conn_id_echo = msg1.a_conn_id;
  msg2.secret_proof_32 = std::move(proof_);
  msg2.server_encryption_algorithm = node_.server_algo;
  msg2.features.emplace_back(kSuperPacketFeature);
  auto packet = seal_noise_msg(*hs_, msg2, tunnel::PacketType::NoiseHandshakeMsg2, my_peer_id, client_id_);
  if (msg2.root_key_32) crypto::wipe(msg2.root_key_32->data(), msg2.root_key_32->size());
  if (!packet) return HandshakeOut::refused(packet.error());
  h2_ = hs_->handshake_hash();
  HandshakeOut out;
  // Sent again while message 3 has not come, and to a repeat of message 1:
  // the same bytes, so a repeat never stages or answers anything new.
  out.send.push_back({.packet = std::move(*packet), .answers = std::move(first_), .awaits = true,
                      .label = std::string(kUnauthenticatedLabel)});
  out.await = uint8_t(tunnel::PacketType::NoiseHandshakeMsg3);
  out.deadline = now + kHandshakeWaitTimeout;
  return out;
}

CoreResult<HandshakeAccepted> ServerHandshake::accept_msg3(const tunnel::ZCPacket& p3) {
  auto msg3 = decode_handshake_message<pr::PeerConnNoiseMsg3Pb>(*hs_, p3, tunnel::PacketType::NoiseHandshakeMsg3);
  if (!msg3) return std::unexpected(msg3.error());
  if (msg3->a_conn_id_echo != msg1_->a_conn_id) return core_error(refusal("noise msg3 a_conn_id mismatch"));
  if (msg3->b_conn_id_echo != b_conn_id_) return core_error(refusal("noise msg3 b_conn_id mismatch"));
  if (msg3->secret_digest.size() != 32) return core_error(refusal("invalid network secret digest"));
  const auto remote_static = hs_->remote_static();
  if (remote_static && staged_->seen) {
    if (auto pinned = staged_->seen->peer_static(); pinned && *pinned != *remote_static) {
      return core_error(CoreError::anyhow("peer static pubkey mismatch"));
    }
  }
  auto level = authenticate_client(*msg3);
  if (!level) return std::unexpected(level.error());
  // The client is proven: install and pin in one step, unless another
  // handshake changed the session meanwhile.
  auto committed = commit_responder_session(*node_.sessions, *staged_, remote_static);
  if (!committed) return core_error(CoreError::anyhow(committed.error().full_text()));
  return accept_noise(result(*msg3, *level, committed->session), *kp_, *hs_, node_.my_algo);
}

CoreResult<pr::SecureAuthLevel> ServerHandshake::authenticate_client(const pr::PeerConnNoiseMsg3Pb& msg3) const {
  if (!same_network_) return pr::SecureAuthLevel::EncryptedUnauthenticated;
  ClientAuthInput in;
  if (msg3.secret_proof_32) in.proof = crypto::ByteSpan(*msg3.secret_proof_32);
  in.challenge = h2_;
  in.remote_static = hs_->remote_static();
  in.has_secret = has_network_secret(node_.own);
  in.network = msg1_->a_network_name;
  return verify_client_auth(node_, in);
}

NoiseHandshakeResult ServerHandshake::result(const pr::PeerConnNoiseMsg3Pb& msg3, pr::SecureAuthLevel level,
                                             std::shared_ptr<PeerSession> session) const {
  NoiseHandshakeResult r;
  r.peer_id = client_id_;
  r.session = std::move(session);
  r.secure_auth_level = level;
  r.peer_identity_type = classify_peer_identity(msg1_->a_network_name, level, same_network_,
                                                msg3.secret_proof_32.has_value(), false);
  r.remote_network_name = msg1_->a_network_name;
  r.secret_digest = msg3.secret_digest;
  if (msg3.secret_proof_32) r.client_secret_proof = ClientSecretProof{{h2_.begin(), h2_.end()}, *msg3.secret_proof_32};
  r.remote_encrypt_algo = msg1_->client_encryption_algorithm;
  r.remote_features = known_features(msg1_->features);
  return r;
}

}  // namespace

std::unique_ptr<HandshakeMachine> make_server_handshake(HandshakeNode node) {
  return std::make_unique<ServerHandshake>(std::move(node));
}

}  // namespace tessarin::peers
