// What a Noise handshake left: the peer, its session, keys and proofs. The
// debug form never prints keys, proofs, digests or root keys.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pb/peer_rpc.pb.h"
#include "peers/session/peer_session.h"

namespace tessarin::peers {

struct ClientSecretProof {
  std::vector<uint8_t> challenge;
  std::vector<uint8_t> proof;
};

struct NoiseHandshakeResult {
  uint32_t peer_id = 0;
  std::shared_ptr<PeerSession> session;
  std::vector<uint8_t> local_static_pubkey;
  std::vector<uint8_t> remote_static_pubkey;
  std::vector<uint8_t> handshake_hash;
  pb::peer_rpc::SecureAuthLevel secure_auth_level = pb::peer_rpc::SecureAuthLevel::None;
  pb::peer_rpc::PeerIdentityType peer_identity_type = pb::peer_rpc::PeerIdentityType::Admin;
  std::string remote_network_name;
  std::vector<uint8_t> secret_digest;
  std::optional<ClientSecretProof> client_secret_proof;
  std::string my_encrypt_algo;
  std::string remote_encrypt_algo;
  // What the peer announced it can do (as the legacy handshake's features).
  std::vector<std::string> remote_features;
  // Session as generation/epoch; digest and proof only as "<redacted>".
  std::string debug_string() const;
};

}  // namespace tessarin::peers
