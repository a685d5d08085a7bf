#include "route/group_proof.h"

#include "base/byte_order.h"
#include "base/log.h"
#include "crypto/labels.h"
#include "crypto/primitives.h"

TESSARIN_LOGGER("tessarin::peers::peer_ospf_route")

namespace tessarin::route {

namespace {

crypto::ByteSpan bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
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
  const bool no_secret = !ctx.get_network_identity().network_secret.has_value();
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

node::TrustedKeyTable trusted_keys_from_records(const node::GlobalCtx& ctx, const SyncedRouteInfo& synced,
                                                std::int64_t now_unix) {
  const auto secret = ctx.get_network_identity().network_secret;
  node::TrustedKeyTable table;
  for (const auto& [peer, stored] : synced.peer_infos) {
    const auto& r = stored.info;
    if (is_credential_peer(r)) continue;
    if (!r.noise_static_pubkey.empty()) table[r.noise_static_pubkey] = node::TrustedKey{"OspfNode", std::nullopt};
    for (const auto& proof : r.trusted_credential_pubkeys) {
      if (!proof.credential || proof.credential->pubkey.empty()) continue;
      const bool ok = secret ? crypto::equal_ct(credential_hmac(*secret, *proof.credential), proof.credential_hmac)
                             : r.version != 0;
      if (!ok || proof.credential->expiry_unix <= now_unix) continue;
      table.emplace(proof.credential->pubkey, node::TrustedKey{"OspfCredential", proof.credential->expiry_unix});
    }
  }
  return table;
}

}  // namespace tessarin::route
