#include "crypto/static_key_signature.h"

#include <algorithm>

#include <sodium.h>

#include "crypto/labels.h"

namespace tessarin::crypto {
namespace {

void ensure_sodium() {
  static const bool ok = sodium_init() >= 0;
  if (!ok) tessarin::fatal("libsodium failed to initialise");
}

using Scalar = Secret<crypto_core_ed25519_SCALARBYTES>;
using Wide = Secret<crypto_core_ed25519_NONREDUCEDSCALARBYTES>;

// SHA-512 of the parts, reduced modulo the group order.
template <class... Parts>
Scalar hash_to_scalar(const Parts&... parts) {
  crypto_hash_sha512_state st;
  crypto_hash_sha512_init(&st);
  (crypto_hash_sha512_update(&st, parts.data(), parts.size()), ...);
  Wide digest;
  crypto_hash_sha512_final(&st, digest.data());
  wipe(&st, sizeof st);
  Scalar out;
  crypto_core_ed25519_scalar_reduce(out.data(), digest.data());
  return out;
}

ByteSpan bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

}  // namespace

Result<StaticKeySignature> sign_with_static_key(const SecretKey32& priv, ByteSpan message) {
  ensure_sodium();
  // The scalar X25519 multiplies by: clamped as RFC 7748 says.
  Wide wide;
  std::copy(priv.span().begin(), priv.span().end(), wide.data());
  wide.data()[0] &= 248;
  wide.data()[31] &= 127;
  wide.data()[31] |= 64;
  const ByteSpan clamped{wide.data(), 32};
  Scalar a;
  crypto_core_ed25519_scalar_reduce(a.data(), wide.data());

  StaticKeySignature out;
  if (crypto_scalarmult_ed25519_base_noclamp(out.signer.data(), a.data()) != 0)
    return make_error("static key has no signing scalar");
  // Deterministic nonce: a fresh secret per (key, message), no randomness needed.
  const Scalar r = hash_to_scalar(bytes_of(kStaticSignatureNonceLabel), clamped, message);
  uint8_t* R = out.signature.data();
  if (crypto_scalarmult_ed25519_base_noclamp(R, r.data()) != 0) return make_error("static key signature nonce is zero");
  const Scalar h = hash_to_scalar(ByteSpan{R, 32}, ByteSpan{out.signer}, message);
  Scalar ha;
  crypto_core_ed25519_scalar_mul(ha.data(), h.data(), a.data());
  crypto_core_ed25519_scalar_add(out.signature.data() + 32, r.data(), ha.data());
  return out;
}

bool verify_static_key_signature(ByteSpan static_public, ByteSpan signer, ByteSpan signature, ByteSpan message) {
  if (static_public.size() != crypto_scalarmult_curve25519_BYTES || signer.size() != kEdPublicKeyLen ||
      signature.size() != kEdSignatureLen)
    return false;
  ensure_sodium();
  Key32 montgomery{};
  if (crypto_sign_ed25519_pk_to_curve25519(montgomery.data(), signer.data()) != 0) return false;
  if (!equal_ct(montgomery, static_public)) return false;
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), signer.data()) == 0;
}

}  // namespace tessarin::crypto
