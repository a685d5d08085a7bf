// Signatures made with a node's X25519 static key, so that what it announces
// can be checked against the key it authenticates with. The clamped X25519
// scalar a signs as an Ed25519 key A = a·B with a deterministic nonce; any
// Ed25519 verifier accepts the result, and A maps back to the X25519 public
// key, which ties the signature to that key.
#pragma once

#include <array>
#include <cstdint>

#include "base/error.h"
#include "crypto/primitives.h"

namespace tessarin::crypto {

inline constexpr size_t kEdPublicKeyLen = 32;
inline constexpr size_t kEdSignatureLen = 64;

struct StaticKeySignature {
  std::array<uint8_t, kEdPublicKeyLen> signer{};     // A, the Edwards form of the signing key
  std::array<uint8_t, kEdSignatureLen> signature{};  // R || S
};

// Signs `message` with the X25519 private key `priv`. Fails only for a key
// whose clamped scalar is zero modulo the group order (no real key is).
Result<StaticKeySignature> sign_with_static_key(const SecretKey32& priv, ByteSpan message);

// True when `signer` is the Edwards form of `static_public` and `signature`
// is its Ed25519 signature of `message`. Any length mismatch is false.
bool verify_static_key_signature(ByteSpan static_public, ByteSpan signer, ByteSpan signature, ByteSpan message);

}  // namespace tessarin::crypto
