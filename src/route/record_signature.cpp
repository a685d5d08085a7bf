#include "route/record_signature.h"

#include "crypto/labels.h"
#include "crypto/static_key_signature.h"

namespace tessarin::route {

namespace {

constexpr std::size_t kSignatureFieldLen = crypto::kEdPublicKeyLen + crypto::kEdSignatureLen;

}  // namespace

std::vector<std::uint8_t> record_signing_bytes(const pb::peer_rpc::RoutePeerInfo& record) {
  auto r = record;
  r.owner_signature.reset();
  r.cost = 0;
  if (r.feature_flag) {
    r.feature_flag->is_credential_peer = false;
    // The admitting node adds the flag record when the owner sent none.
    if (*r.feature_flag == pb::common::PeerFeatureFlag{}) r.feature_flag.reset();
  }
  const auto label = crypto::kRouteRecordSignatureLabel;
  std::vector<std::uint8_t> out(label.begin(), label.end());
  out.reserve(out.size() + r.encoded_len());
  r.encode(out);
  return out;
}

void sign_own_record(pb::peer_rpc::RoutePeerInfo& record, const crypto::SecretKey32& priv) {
  record.owner_signature.reset();
  auto sig = crypto::sign_with_static_key(priv, record_signing_bytes(record));
  if (!sig) return;
  std::vector<std::uint8_t> field(sig->signer.begin(), sig->signer.end());
  field.insert(field.end(), sig->signature.begin(), sig->signature.end());
  record.owner_signature = std::move(field);
}

bool record_signed_by_its_key(const pb::peer_rpc::RoutePeerInfo& record) {
  if (!record.owner_signature || record.owner_signature->size() != kSignatureFieldLen) return false;
  const crypto::ByteSpan field(*record.owner_signature);
  return crypto::verify_static_key_signature(record.noise_static_pubkey, field.first(crypto::kEdPublicKeyLen),
                                             field.subspan(crypto::kEdPublicKeyLen), record_signing_bytes(record));
}

}  // namespace tessarin::route
