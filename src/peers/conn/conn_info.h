// What a connection reports about itself: the connection information
// snapshot and its statistics (the Noise handshake's result is in
// peers/machines/noise_result.h). Debug forms never print keys.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pb/api_instance.pb.h"
#include "pb/peer_rpc.pb.h"
#include "peers/machines/noise_result.h"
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

}  // namespace tessarin::peers
