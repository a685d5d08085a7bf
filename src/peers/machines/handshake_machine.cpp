#include "peers/machines/handshake_machine.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/log.h"
#include "crypto/base64.h"
#include "proto/codec.h"

namespace tessarin::peers {

TESSARIN_LOGGER("tessarin::peers::peer_conn")

namespace pr = pb::peer_rpc;

HandshakeOut HandshakeOut::refused(CoreError e) {
  HandshakeOut out;
  out.verdict = std::unexpected(std::move(e));
  return out;
}

Result<StaticKeypair> decode_static_keypair(const config::SecureModeConfig& config) {
  if (!config.local_private_key) return make_error("local private key is not set");
  auto priv = crypto::base64_decode(*config.local_private_key);
  if (!priv) return make_error("failed to decode private key: " + priv.error().full_text());
  if (priv->size() != 32) return make_error(fmt::format("invalid private key length: {}", priv->size()));
  StaticKeypair kp;
  kp.private_key.assign(*priv);
  kp.public_key = crypto::x25519_public(kp.private_key);
  if (config.local_public_key) {
    auto pub = crypto::base64_decode(*config.local_public_key);
    if (!pub || pub->size() != 32 || !std::equal(pub->begin(), pub->end(), kp.public_key.begin())) {
      return make_error("local public key does not match the private key");
    }
  }
  return kp;
}

CoreResult<StaticKeypair> local_static_keypair(const std::optional<config::SecureModeConfig>& secure_mode) {
  if (!secure_mode) return core_error(CoreError::wait_resp("secure mode config not set"));
  auto kp = decode_static_keypair(*secure_mode);
  if (!kp) return core_error(CoreError::anyhow("base64 decode failed: " + kp.error().full_text()));
  return std::move(*kp);
}

CoreResult<pr::SecureAuthLevel> verify_client_auth(const HandshakeNode& node, const ClientAuthInput& in) {
  if (in.proof && in.has_secret) {
    if (auto mac = node.secret_proof(in.challenge); mac && mac->verify(*in.proof)) {
      return pr::SecureAuthLevel::NetworkSecretConfirmed;
    }
  }
  if (in.remote_static && node.trusted(*in.remote_static, in.network)) return pr::SecureAuthLevel::PeerVerified;
  return core_error(CoreError::wait_resp("authentication failed: invalid proof and unknown credential"));
}

pr::PeerIdentityType classify_peer_identity(const std::string&, pr::SecureAuthLevel, bool, bool proof_present,
                                            bool shared_node) {
  if (shared_node) return pr::PeerIdentityType::SharedNode;
  return proof_present ? pr::PeerIdentityType::Admin : pr::PeerIdentityType::Credential;
}

tunnel::ZCPacket legacy_request(const config::NetworkIdentity& own, uint32_t from, bool same_identity) {
  pr::HandshakeRequest req;
  req.magic = kHandshakeMagic;
  req.my_peer_id = from;
  req.version = kHandshakeVersion;
  req.network_name = own.network_name;
  req.features.emplace_back(kSuperPacketFeature);
  req.network_secret_digest.assign(32, 0);
  if (same_identity) {
    if (auto d = own.effective_digest()) req.network_secret_digest.assign(d->begin(), d->end());
  }
  auto packet = tunnel::ZCPacket::new_with_payload(proto::encode_to_vec(req));
  packet.fill_peer_manager_hdr(req.my_peer_id, 0, tunnel::PacketType::HandShake);
  return packet;
}

std::vector<std::string> known_features(const std::vector<std::string>& announced) {
  std::vector<std::string> known;
  if (std::ranges::find(announced, kSuperPacketFeature) != announced.end()) known.emplace_back(kSuperPacketFeature);
  return known;
}

pr::HandshakeRequest build_handshake_rsp(const NoiseHandshakeResult& result) {
  logger().trace("build_handshake_rsp: {}", result.debug_string());
  pr::HandshakeRequest req;
  req.magic = kHandshakeMagic;
  req.my_peer_id = result.peer_id;
  req.version = kHandshakeVersion;
  req.network_name = result.remote_network_name;
  req.network_secret_digest = result.secret_digest;
  req.features = result.remote_features;
  return req;
}

HandshakeAccepted accept_noise(NoiseHandshakeResult result, const StaticKeypair& keys,
                               const crypto::NoiseHandshake& hs, const std::string& my_algo) {
  result.local_static_pubkey.assign(keys.public_key.begin(), keys.public_key.end());
  if (auto remote = hs.remote_static()) result.remote_static_pubkey.assign(remote->begin(), remote->end());
  const auto hash = hs.handshake_hash();
  result.handshake_hash.assign(hash.begin(), hash.end());
  result.my_encrypt_algo = my_algo;
  auto info = build_handshake_rsp(result);
  return HandshakeAccepted{std::move(info), std::move(result)};
}

bool has_network_secret(const config::NetworkIdentity& identity) {
  return identity.network_secret && !identity.network_secret->empty();
}

}  // namespace tessarin::peers
