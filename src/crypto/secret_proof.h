// Proof of knowing the network secret without sending it: HMAC-SHA-256
// keyed by the secret over kSecretProofLabel || challenge (|| whatever the
// handshake feeds after it).
#pragma once

#include <string_view>

#include "crypto/labels.h"
#include "crypto/primitives.h"

namespace tessarin::crypto {

// The running MAC of a proof; the label is already fed. The handshake feeds
// the challenge, then finishes it, or feeds more first.
class SecretProof {
 public:
  explicit SecretProof(std::string_view secret);

  SecretProof& update(ByteSpan bytes);
  Digest32 finish();
  // Constant-time comparison of the finished proof against `proof`.
  bool verify(ByteSpan proof);

 private:
  HmacSha256 mac_;
};

Digest32 secret_proof(std::string_view secret, ByteSpan challenge);
bool verify_secret_proof(std::string_view secret, ByteSpan challenge, ByteSpan proof);

}  // namespace tessarin::crypto
