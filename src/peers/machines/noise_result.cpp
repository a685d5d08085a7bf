#include "peers/machines/noise_result.h"

#include <fmt/format.h>

namespace tessarin::peers {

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
