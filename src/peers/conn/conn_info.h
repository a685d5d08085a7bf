// What a connection reports about itself and what its Noise handshake left:
// the connection information snapshot, its statistics, and the handshake
// result. Debug forms never print keys, proofs, digests or root keys.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pb/api_instance.pb.h"
#include "pb/peer_rpc.pb.h"
#include "peers/session/peer_session.h"
#include "tunnel/tunnel.h"

namespace tessarin::peers {

struct PeerConnStats {
  uint64_t rx_bytes = 0, tx_bytes = 0, rx_packets = 0, tx_packets = 0;
  uint32_t latency_us = 0;
  bool operator==(const PeerConnStats&) const = default;
};

struct PeerConnInfo {
  std::string conn_id;
  uint32_t my_peer_id = 0;
  uint32_t peer_id = 0;
  std::vector<std::string> features;
  std::optional<tunnel::TunnelInfo> tunnel;
  std::optional<PeerConnStats> stats;
  float loss_rate = 0;
  bool is_client = false;
  std::string network_name;
  bool is_closed = false;
  std::vector<uint8_t> noise_local_static_pubkey;
  std::vector<uint8_t> noise_remote_static_pubkey;
  int32_t secure_auth_level = 0;
  int32_t peer_identity_type = 0;
  // Record form with every field; keys are public and printed as lengths.
  std::string debug_string() const;
  // The management schema's record: what the connection events carry and
  // the peer listing returns.
  pb::api::instance::PeerConnInfo to_pb() const;
};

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
