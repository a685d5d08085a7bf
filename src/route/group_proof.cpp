#include "route/group_proof.h"

#include "base/byte_order.h"
#include "base/log.h"
#include "crypto/base64.h"
#include "crypto/labels.h"
#include "peers/map/credential_manager.h"
#include "crypto/primitives.h"

TESSARIN_LOGGER("tessarin::peers::peer_ospf_route")

namespace tessarin::route {

namespace {

crypto::ByteSpan bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The configuration always holds a secret text; an empty one is no secret
// (a node that joined with a credential).
std::optional<std::string> network_secret_of(const node::GlobalCtx& ctx) {
  auto secret = ctx.get_network_identity().network_secret;
  if (secret && secret->empty()) secret.reset();
  return secret;
}

}  // namespace

std::vector<std::uint8_t> group_proof(std::string_view secret, std::string_view name, RoutePeerId peer) {
  std::array<std::uint8_t, 4> id{};
  store_u32_be(id.data(), peer);
  crypto::HmacSha256 mac(bytes_of(secret));
  mac.update(bytes_of(name)).update(id);
  const auto tag = mac.finalize();
  return {tag.begin(), tag.end()};
}

std::vector<pb::acl::GroupIdentity> configured_group_declares(const std::optional<config::Acl>& acl) {
  if (!acl || !acl->acl_v1 || !acl->acl_v1->group) return {};
  return acl->acl_v1->group->declares;
}

std::vector<pb::peer_rpc::PeerGroupInfo> own_group_claims(const std::optional<config::Acl>& acl, RoutePeerId me) {
  std::vector<pb::peer_rpc::PeerGroupInfo> out;
  if (!acl || !acl->acl_v1 || !acl->acl_v1->group) return out;
  const auto& g = *acl->acl_v1->group;
  const std::set<std::string> members(g.members.begin(), g.members.end());
  for (const auto& d : g.declares)
    if (members.contains(d.group_name))
      out.push_back({.group_name = d.group_name, .group_proof = group_proof(d.group_secret, d.group_name, me)});
  return out;
}

bool is_credential_peer(const pb::peer_rpc::RoutePeerInfo& info) {
  return info.feature_flag && info.feature_flag->is_credential_peer;
}

std::set<std::string> verify_peer_groups(const GroupSecrets& secrets, bool no_network_secret,
                                         const pb::peer_rpc::RoutePeerInfo& info) {
  std::set<std::string> accepted;
  for (const auto& claim : info.groups) {
    auto it = secrets.find(claim.group_name);
    if (it == secrets.end()) continue;
    if (crypto::equal_ct(group_proof(it->second, claim.group_name, info.peer_id), claim.group_proof))
      accepted.insert(claim.group_name);
    else
      logger().warn("Group proof verification failed");
  }
  if (no_network_secret && info.version != 0 && !is_credential_peer(info))
    for (const auto& claim : info.groups) accepted.insert(claim.group_name);
  return accepted;
}

std::map<RoutePeerId, std::shared_ptr<const std::vector<std::string>>> collect_trusted_groups(
    const node::GlobalCtx& ctx, const SyncedRouteInfo& synced) {
  GroupSecrets secrets;
  for (auto& d : configured_group_declares(ctx.config().get_acl())) secrets[d.group_name] = std::move(d.group_secret);
  const bool no_secret = !network_secret_of(ctx);
  std::map<RoutePeerId, std::shared_ptr<const std::vector<std::string>>> out;
  for (const auto& [peer, stored] : synced.peer_infos) {
    auto names = verify_peer_groups(secrets, no_secret, stored.info);
    if (names.empty()) continue;
    out[peer] = std::make_shared<const std::vector<std::string>>(names.begin(), names.end());
  }
  return out;
}

std::vector<std::uint8_t> credential_hmac(std::string_view network_secret,
                                          const pb::peer_rpc::TrustedCredentialPubkey& credential) {
  crypto::HmacSha256 mac(bytes_of(network_secret));
  mac.update(bytes_of(crypto::kCredentialLabel)).update(credential.encode_to_vec());
  const auto tag = mac.finalize();
  return {tag.begin(), tag.end()};
}

Result<std::vector<std::uint8_t>> local_public_key(const std::optional<std::string>& text) {
  if (!text) return make_error("local public key is not set");
  auto key = crypto::base64_decode(*text);
  if (!key) return make_error("failed to decode public key: " + key.error().full_text());
  if (key->size() != 32) return make_error("invalid public key length: " + std::to_string(key->size()));
  return std::vector<std::uint8_t>(key->begin(), key->end());
}

std::vector<pb::peer_rpc::TrustedCredentialPubkeyProof> own_credential_proofs(const node::GlobalCtx& ctx,
                                                                             std::int64_t now_unix) {
  std::vector<pb::peer_rpc::TrustedCredentialPubkeyProof> out;
  const auto secret = network_secret_of(ctx);
  if (!secret) return out;
  // Only the peers module's manager generates credentials; the stand-in holds none.
  auto manager = std::dynamic_pointer_cast<peers::CredentialManager>(ctx.get_credential_manager());
  if (!manager) return out;
  for (const auto& info : manager->list()) {
    auto entry = manager->get(info.credential_id);
    if (!entry || entry->expiry_unix <= now_unix) continue;
    auto key = local_public_key(entry->pubkey);
    if (!key) {
      logger().warn("credential {} not announced: {}", info.credential_id, key.error().full_text());
      continue;
    }
    pb::peer_rpc::TrustedCredentialPubkey cred;
    cred.pubkey = std::move(*key);
    cred.groups = entry->groups;
    cred.allow_relay = entry->allow_relay;
    cred.expiry_unix = entry->expiry_unix;
    cred.allowed_proxy_cidrs = entry->allowed_proxy_cidrs;
    cred.reusable = entry->reusable;
    auto tag = credential_hmac(*secret, cred);
    out.push_back({.credential = std::move(cred), .credential_hmac = std::move(tag)});
  }
  return out;
}

node::TrustedKeyTable trusted_keys_from_records(const node::GlobalCtx& ctx, const SyncedRouteInfo& synced,
                                                std::int64_t now_unix) {
  const auto secret = network_secret_of(ctx);
  node::TrustedKeyTable table;
  for (const auto& [peer, stored] : synced.peer_infos) {
    const auto& r = stored.info;
    if (is_credential_peer(r)) continue;
    // A node key only when its owner proved it holds it, for this peer id.
    if (stored.key_vouched && !r.noise_static_pubkey.empty())
      table[r.noise_static_pubkey] = node::TrustedKey{"OspfNode", std::nullopt};
    for (const auto& proof : r.trusted_credential_pubkeys) {
      if (!proof.credential || proof.credential->pubkey.empty()) continue;
      // Without the secret the proof cannot be checked: the announcing node
      // must vouch for its record itself.
      const bool ok = secret ? crypto::equal_ct(credential_hmac(*secret, *proof.credential), proof.credential_hmac)
                             : r.version != 0 && stored.key_vouched;
      if (!ok || proof.credential->expiry_unix <= now_unix) continue;
      table.emplace(proof.credential->pubkey, node::TrustedKey{"OspfCredential", proof.credential->expiry_unix});
    }
  }
  return table;
}

}  // namespace tessarin::route
