// The client half of the handshake on a dialled tunnel, as a machine: Noise
// XX when the node's secure mode is on, else legacy. The client checks the
// server before message 3, which carries its own proof and digest.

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

constexpr std::string_view kAuthFailed = "authentication failed: invalid proof and unknown credential";

CoreError refusal(std::string_view text) { return CoreError::wait_resp(std::string(text)); }

void await(HandshakeOut& out, tunnel::PacketType type, SteadyTime now) {
  out.await = uint8_t(type);
  out.deadline = now + kHandshakeWaitTimeout;
}

class ClientHandshake final : public HandshakeMachine {
 public:
  explicit ClientHandshake(ClientHandshakeParams p) : p_(std::move(p)), own_(p_.node.own) {}
  ClientHandshake(const ClientHandshake&) = delete;

  HandshakeOut start(SteadyTime now) override {
    if (p_.node.noise()) return send_msg1(now);
    HandshakeOut out;
    out.send.push_back({.packet = legacy_request(own_, p_.node.my_peer_id, true), .awaits = true,
                        .label = own_.network_name, .legacy = true});
    await(out, tunnel::PacketType::HandShake, now);
    return out;
  }
  HandshakeOut on_packet(const tunnel::ZCPacket& packet, SteadyTime) override {
    return hs_ ? on_msg2(packet) : on_legacy_answer(packet);
  }
  HandshakeOut resume(uint32_t my_peer_id, SteadyTime) override { return send_msg3(my_peer_id); }

 private:
  HandshakeOut on_legacy_answer(const tunnel::ZCPacket& packet);
  HandshakeOut send_msg1(SteadyTime now);
  HandshakeOut on_msg2(const tunnel::ZCPacket& packet);
  std::optional<CoreError> check_msg2(const pr::PeerConnNoiseMsg2Pb& msg2) const;
  std::optional<CoreError> authenticate_server(const pr::PeerConnNoiseMsg2Pb& msg2);
  HandshakeOut send_msg3(uint32_t my_peer_id);
  NoiseHandshakeResult result(const pr::PeerConnNoiseMsg3Pb& msg3) const;

  ClientHandshakeParams p_;
  const config::NetworkIdentity& own_;
  // Noise: what message 1 fixed, then what message 2 said.
  std::optional<StaticKeypair> kp_;
  std::optional<crypto::Key32> pinned_;
  std::optional<crypto::NoiseHandshake> hs_;
  pb::common::UUID a_conn_id_;
  crypto::Digest32 h1_{};
  std::optional<tunnel::ZCPacket> p2_;
  std::optional<pr::PeerConnNoiseMsg2Pb> msg2_;
  std::optional<crypto::SecretKey32> root_key_;
  uint32_t server_id_ = 0;
  std::optional<crypto::Key32> remote_static_;
  bool proof_ok_ = false;
  bool key_trusted_ = false;
};

HandshakeOut ClientHandshake::on_legacy_answer(const tunnel::ZCPacket& packet) {
  auto rsp = proto::decode<pr::HandshakeRequest>(packet.payload());
  if (!rsp) return HandshakeOut::refused(refusal("decode handshake response error: " + rsp.error().text()));
  HandshakeOut out;
  out.rx = HandshakeCount{own_.network_name, packet.size()};
  if (rsp->network_secret_digest.size() != 32) {
    out.verdict = std::unexpected(refusal("invalid network secret digest"));
  } else if (p_.expected_peer_id && rsp->my_peer_id != *p_.expected_peer_id) {
    out.verdict = std::unexpected(refusal("peer_id mismatch"));
  } else {
    out.verdict = HandshakeAccepted{std::move(*rsp), std::nullopt};
  }
  return out;
}

HandshakeOut ClientHandshake::send_msg1(SteadyTime now) {
  // Keys, and the server key pinned for this URL.
  auto kp = local_static_keypair(p_.node.secure_mode);
  if (!kp) return HandshakeOut::refused(kp.error());
  if (!p_.pinned) return HandshakeOut::refused(p_.pinned.error());
  pinned_ = *p_.pinned;
  auto hs = crypto::NoiseHandshake::initiator(crypto::NoisePattern::XX, as_bytes(crypto::kNoiseXxPrologue),
                                              kp->private_key);
  if (!hs) return HandshakeOut::refused(CoreError::noise(hs.error().full_text()));
  kp_ = std::move(*kp);
  hs_.emplace(std::move(*hs));

  a_conn_id_ = proto::uuid_to_pb(random_uuid());
  pr::PeerConnNoiseMsg1Pb msg1;
  msg1.version = kHandshakeVersion;
  msg1.a_network_name = own_.network_name;
  if (p_.expected_peer_id) {
    if (auto s = p_.node.sessions->get({*p_.expected_peer_id, own_.network_name}); s && s->dg().usable()) {
      msg1.a_session_generation = s->dg().generation();
    }
  }
  msg1.a_conn_id = a_conn_id_;
  msg1.client_encryption_algorithm = p_.node.my_algo;
  msg1.features.emplace_back(kSuperPacketFeature);
  auto packet = seal_noise_msg(*hs_, msg1, tunnel::PacketType::NoiseHandshakeMsg1, p_.node.my_peer_id, 0);
  if (!packet) return HandshakeOut::refused(packet.error());
  h1_ = hs_->handshake_hash();
  HandshakeOut out;
  out.send.push_back({.packet = std::move(*packet), .awaits = true, .label = own_.network_name});
  await(out, tunnel::PacketType::NoiseHandshakeMsg2, now);
  return out;
}

HandshakeOut ClientHandshake::on_msg2(const tunnel::ZCPacket& p2) {
  server_id_ = p2.try_peer_manager_header()->from_peer_id();
  if (p_.expected_peer_id && server_id_ != *p_.expected_peer_id) return HandshakeOut::refused(refusal("peer_id mismatch"));
  auto msg2 = decode_handshake_message<pr::PeerConnNoiseMsg2Pb>(*hs_, p2, tunnel::PacketType::NoiseHandshakeMsg2);
  if (!msg2) return HandshakeOut::refused(msg2.error());
  root_key_ = take_root_key_32(msg2->root_key_32);
  HandshakeOut out;
  out.rx = HandshakeCount{own_.network_name, p2.size()};
  auto refused = check_msg2(*msg2);
  if (!refused) refused = authenticate_server(*msg2);
  if (refused) {
    out.verdict = std::unexpected(std::move(*refused));
    return out;
  }
  // Apply the server's answer, one initiator handshake per key at a time.
  out.lock = HandshakeLockRequest{{server_id_, own_.network_name}, HandshakeRole::Initiator, std::nullopt};
  msg2_ = std::move(*msg2);
  p2_ = p2.clone();
  return out;
}

std::optional<CoreError> ClientHandshake::check_msg2(const pr::PeerConnNoiseMsg2Pb& msg2) const {
  if (msg2.a_conn_id_echo != a_conn_id_) return refusal("noise msg2 conn_id_echo mismatch");
  if (msg2.action < 0 || msg2.action >= 3) return refusal("invalid session action");
  if (msg2.b_network_name == own_.network_name && msg2.role_hint != 1) {
    return refusal("role_hint must be 1 when network_name is same");
  }
  return std::nullopt;
}

// The server proves itself before anything of ours that is secret leaves:
// by its pinned or trusted key, or by a proof of the secret.
std::optional<CoreError> ClientHandshake::authenticate_server(const pr::PeerConnNoiseMsg2Pb& msg2) {
  remote_static_ = hs_->remote_static();
  if (pinned_ && (!remote_static_ || *remote_static_ != *pinned_)) return refusal(kAuthFailed);
  key_trusted_ = remote_static_ && (pinned_ || p_.node.trusted(*remote_static_, own_.network_name));
  const bool has_secret = has_network_secret(own_);
  if (msg2.role_hint == 1 && has_secret && msg2.secret_proof_32) {
    if (auto mac = p_.node.secret_proof(h1_)) proof_ok_ = mac->verify(*msg2.secret_proof_32);
  }
  if (msg2.role_hint == 1 && has_secret && !proof_ok_ && !key_trusted_) return refusal(kAuthFailed);
  return std::nullopt;
}

HandshakeOut ClientHandshake::send_msg3(uint32_t my_peer_id) {
  const auto& msg2 = *msg2_;
  std::optional<crypto::ByteSpan> root_span;
  if (root_key_) root_span = root_key_->span();
  if (auto r = apply_initiator_action(*p_.node.sessions, {server_id_, own_.network_name}, SessionAction(msg2.action),
                                      msg2.b_session_generation, root_span, msg2.initial_epoch, p_.node.my_algo,
                                      msg2.server_encryption_algorithm, remote_static_);
      !r) {
    return HandshakeOut::refused(CoreError::anyhow(r.error().full_text()));
  }
  const auto h2 = hs_->handshake_hash();
  pr::PeerConnNoiseMsg3Pb msg3;
  msg3.a_conn_id_echo = a_conn_id_;
  msg3.b_conn_id_echo = msg2.b_conn_id;
  msg3.secret_digest.assign(32, 0);
  if (has_network_secret(own_)) {
    if (auto mac = p_.node.secret_proof(h2)) {
      auto tag = mac->finish();
      msg3.secret_proof_32.emplace(tag.begin(), tag.end());
    }
    if (auto d = own_.effective_digest()) msg3.secret_digest.assign(d->begin(), d->end());
  }
  auto packet = seal_noise_msg(*hs_, msg3, tunnel::PacketType::NoiseHandshakeMsg3, my_peer_id, server_id_);
  if (!packet) return HandshakeOut::refused(packet.error());
  HandshakeOut out;
  // The server repeats message 2 while message 3 has not come: it gets
  // message 3 again (from the receive loop, once this handshake is done).
  out.send.push_back({.packet = std::move(*packet), .answers = std::move(p2_), .label = own_.network_name});
  out.verdict = accept_noise(result(msg3), *kp_, *hs_, p_.node.my_algo);
  return out;
}

NoiseHandshakeResult ClientHandshake::result(const pr::PeerConnNoiseMsg3Pb& msg3) const {
  const auto& msg2 = *msg2_;
  const bool same_network = msg2.b_network_name == own_.network_name;
  auto level = pr::SecureAuthLevel::EncryptedUnauthenticated;
  if (msg2.role_hint == 1) {
    if (proof_ok_) {
      level = pr::SecureAuthLevel::NetworkSecretConfirmed;
    } else if (key_trusted_) {
      level = pr::SecureAuthLevel::PeerVerified;
    }
  }
  NoiseHandshakeResult r;
  r.peer_id = server_id_;
  r.session = p_.node.sessions->get({server_id_, own_.network_name});
  r.secure_auth_level = level;
  r.peer_identity_type = classify_peer_identity(own_.network_name, level, same_network,
                                                msg2.secret_proof_32.has_value(), !same_network || msg2.role_hint != 1);
  r.remote_network_name = msg2.b_network_name;
  r.secret_digest.assign(32, 0);
  if (level == pr::SecureAuthLevel::NetworkSecretConfirmed) r.secret_digest = msg3.secret_digest;
  r.remote_encrypt_algo = msg2.server_encryption_algorithm;
  r.remote_features = known_features(msg2.features);
  return r;
}

}  // namespace

std::unique_ptr<HandshakeMachine> make_client_handshake(ClientHandshakeParams params) {
  return std::make_unique<ClientHandshake>(std::move(params));
}

}  // namespace tessarin::peers
