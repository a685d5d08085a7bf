// A node's signature of its own route record, so that records travelling
// through other nodes count only as far as their owner vouches for them.
//
// The signature covers kRouteRecordSignatureLabel followed by the record's
// wire encoding with `owner_signature` left out and the fields that nodes on
// the way legitimately rewrite reset: `cost` (a route-service value) and the
// credential flag, which the node that admitted a credential peer sets.
// Everything else, `version` and `last_update` included, is the owner's.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "crypto/primitives.h"
#include "pb/peer_rpc.pb.h"

namespace tessarin::route {

// The bytes that are signed for `record`.
std::vector<std::uint8_t> record_signing_bytes(const pb::peer_rpc::RoutePeerInfo& record);

// Signs `record` (its noise_static_pubkey must be the X25519 public key of
// `priv`) and stores the signature in it; leaves it unsigned on failure.
void sign_own_record(pb::peer_rpc::RoutePeerInfo& record, const crypto::SecretKey32& priv);

// Whether `record` carries a signature of its own static key over its content.
bool record_signed_by_its_key(const pb::peer_rpc::RoutePeerInfo& record);

}  // namespace tessarin::route
