// Group memberships and trusted keys carried in route records: the proofs a
// node attaches to its own record, their verification on received records,
// and the trusted-key table built from all records.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "config/config.h"
#include "node/global_ctx.h"
#include "route/synced_route_info.h"

namespace tessarin::route {

using GroupSecrets = std::map<std::string, std::string>;  // group name -> secret

// HMAC-SHA256 keyed with the group secret over name || u32be(peer id).
std::vector<std::uint8_t> group_proof(std::string_view secret, std::string_view name, RoutePeerId peer);

std::vector<pb::acl::GroupIdentity> configured_group_declares(const std::optional<config::Acl>& acl);
// One claim per declared group the node is a member of, in declaration order.
std::vector<pb::peer_rpc::PeerGroupInfo> own_group_claims(const std::optional<config::Acl>& acl, RoutePeerId me);
// Names of `info` whose proofs verify. A node without a network secret also
// accepts every claim of a non-credential record with a non-zero version.
std::set<std::string> verify_peer_groups(const GroupSecrets& secrets, bool no_network_secret,
                                         const pb::peer_rpc::RoutePeerInfo& info);
std::map<RoutePeerId, std::shared_ptr<const std::vector<std::string>>> collect_trusted_groups(
    const node::GlobalCtx& ctx, const SyncedRouteInfo& synced);

// HMAC-SHA256 keyed with the network secret over the credential label and
// the wire form of the credential.
std::vector<std::uint8_t> credential_hmac(std::string_view network_secret,
                                          const pb::peer_rpc::TrustedCredentialPubkey& credential);
bool is_credential_peer(const pb::peer_rpc::RoutePeerInfo& info);
// A 32-byte public key from its base64 text. Texts: "local public key is not
// set", "failed to decode public key: "+, "invalid public key length: "+.
Result<std::vector<std::uint8_t>> local_public_key(const std::optional<std::string>& text);
// One proof per unexpired credential this node generated, keyed with the
// network secret; empty without a secret. A key that does not decode is
// skipped (and logged).
std::vector<pb::peer_rpc::TrustedCredentialPubkeyProof> own_credential_proofs(const node::GlobalCtx& ctx,
                                                                             std::int64_t now_unix);
// Vouched static keys of non-credential records, and unexpired credential
// keys whose proof verifies (without a secret: of a vouched record).
node::TrustedKeyTable trusted_keys_from_records(const node::GlobalCtx& ctx, const SyncedRouteInfo& synced,
                                                std::int64_t now_unix);

}  // namespace tessarin::route
