#include "crypto/secret_proof.h"

namespace tessarin::crypto {
namespace {

ByteSpan bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

}  // namespace

SecretProof::SecretProof(std::string_view secret) : mac_(bytes_of(secret)) { mac_.update(bytes_of(kSecretProofLabel)); }

SecretProof& SecretProof::update(ByteSpan bytes) {
  mac_.update(bytes);
  return *this;
}

Digest32 SecretProof::finish() { return mac_.finalize(); }

bool SecretProof::verify(ByteSpan proof) { return mac_.verify(proof); }

Digest32 secret_proof(std::string_view secret, ByteSpan challenge) {
  return SecretProof(secret).update(challenge).finish();
}

bool verify_secret_proof(std::string_view secret, ByteSpan challenge, ByteSpan proof) {
  return SecretProof(secret).update(challenge).verify(proof);
}

}  // namespace tessarin::crypto
