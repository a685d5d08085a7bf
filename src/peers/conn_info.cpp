#include "peers/conn_info.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace tessarin::peers {

std::string PeerConnInfo::debug_string() const {
  return fmt::format(
      "PeerConnInfo {{ conn_id: {:?}, my_peer_id: {}, peer_id: {}, features: {}, tunnel: {}, stats: {}, "
      "loss_rate: {}, is_client: {}, network_name: {:?}, is_closed: {}, noise_local_static_pubkey: <{} bytes>, "
      "noise_remote_static_pubkey: <{} bytes>, secure_auth_level: {}, peer_identity_type: {} }}",
      conn_id, my_peer_id, peer_id, features, tunnel ? tunnel->tunnel_type : std::string("None"),
      stats ? fmt::format("{{ latency_us: {}, tx_bytes: {}, rx_bytes: {} }}", stats->latency_us, stats->tx_bytes,
                          stats->rx_bytes)
            : std::string("None"),
      loss_rate, is_client, network_name, is_closed, noise_local_static_pubkey.size(),
      noise_remote_static_pubkey.size(), secure_auth_level, peer_identity_type);
}

std::string NoiseHandshakeResult::debug_string() const {
  return fmt::format(
      "NoiseHandshakeResult {{ peer_id: {}, session: {}, local_static_pubkey: <{} bytes>, "
      "remote_static_pubkey: <{} bytes>, secure_auth_level: {}, peer_identity_type: {}, "
      "remote_network_name: {:?}, secret_digest: <redacted>, client_secret_proof: {}, my_encrypt_algo: {:?}, "
      "remote_encrypt_algo: {:?} }}",
      peer_id, session ? session->debug_string() : std::string("None"), local_static_pubkey.size(),
      remote_static_pubkey.size(), int(secure_auth_level), int(peer_identity_type), remote_network_name,
      client_secret_proof ? "<redacted>" : "None", my_encrypt_algo, remote_encrypt_algo);
}

}  // namespace tessarin::peers
