#include "peers/conn/conn_admission.h"

#include <algorithm>

#include "crypto/secret_proof.h"

namespace tessarin::peers {

namespace pr = pb::peer_rpc;

CoreResult<void> check_network_identity(const PeerConn& conn, const config::NetworkIdentity& own) {
  const auto refuse = [] { return core_error(CoreError(CoreErrorKind::SecretKeyError, "network identity not match")); };
  const auto peer = conn.get_network_identity();
  if (peer.network_name != own.network_name) return refuse();
  const auto own_digest = own.effective_digest();
  const bool has_secret = own.network_secret && !own.network_secret->empty();
  if (!has_secret) {
    // Without a secret of our own, a digest can only be compared.
    if (own_digest && peer.network_secret_digest && std::ranges::any_of(*peer.network_secret_digest, [](uint8_t b) {
          return b != 0;
        }) && *own_digest != *peer.network_secret_digest) {
      return refuse();
    }
    return {};
  }
  if (auto noise = conn.noise_result()) {
    if (noise->secure_auth_level == pr::SecureAuthLevel::NetworkSecretConfirmed ||
        noise->secure_auth_level == pr::SecureAuthLevel::PeerVerified) {
      return {};
    }
    return refuse();
  }
  const auto& d = peer.network_secret_digest;
  if (!d || std::ranges::all_of(*d, [](uint8_t b) { return b == 0; }) || !own_digest || *d != *own_digest) {
    return refuse();
  }
  return {};
}

namespace {
bool nonzero(const std::optional<config::SecretDigest>& d) {
  return d && std::ranges::any_of(*d, [](uint8_t b) { return b != 0; });
}
}  // namespace

bool proves_own_secret(const PeerConn& conn, const node::GlobalCtx& ctx, bool credential_trusted) {
  const auto noise = conn.noise_result();
  if (noise && noise->peer_identity_type == pr::PeerIdentityType::Credential && credential_trusted) return true;
  const auto own = ctx.get_network_identity();
  if (noise && noise->client_secret_proof && own.network_secret && !own.network_secret->empty()) {
    const auto& p = *noise->client_secret_proof;
    if (crypto::verify_secret_proof(*own.network_secret, p.challenge, p.proof)) return true;
  }
  const auto mine = own.effective_digest();
  const auto theirs = conn.get_network_identity().network_secret_digest;
  return nonzero(mine) && nonzero(theirs) && *mine == *theirs;
}

}  // namespace tessarin::peers
