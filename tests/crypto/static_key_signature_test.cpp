#include <gtest/gtest.h>

#include <sodium.h>

#include "crypto/static_key_signature.h"

namespace tessarin::crypto {
namespace {

ByteSpan bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// A fixed X25519 private key per seed byte: every byte differs, none is zero.
SecretKey32 key(uint8_t seed) {
  std::array<uint8_t, 32> b{};
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(seed * 31 + i * 7 + 1);
  return SecretKey32(b);
}

TEST(StaticKeySignature, IsAPlainEd25519SignatureOfTheX25519Key) {
  const std::string_view message = "route record";
  bool saw_negative_x = false;
  for (uint8_t seed = 0; seed < 16; ++seed) {
    SCOPED_TRACE(int(seed));
    const auto priv = key(seed);
    const auto sig = sign_with_static_key(priv, bytes_of(message));
    ASSERT_TRUE(sig);
    // libsodium's own verifier accepts it as is.
    EXPECT_EQ(crypto_sign_verify_detached(sig->signature.data(), bytes_of(message).data(), message.size(),
                                          sig->signer.data()),
              0);
    // A is what libsodium derives from the same scalar, and maps back to the X25519 key.
    std::array<uint8_t, 32> a_ref{};
    ASSERT_EQ(crypto_scalarmult_ed25519_base(a_ref.data(), priv.data()), 0);
    EXPECT_EQ(sig->signer, a_ref);
    Key32 montgomery{};
    ASSERT_EQ(crypto_sign_ed25519_pk_to_curve25519(montgomery.data(), sig->signer.data()), 0);
    EXPECT_EQ(montgomery, x25519_public(priv));
    EXPECT_TRUE(verify_static_key_signature(x25519_public(priv), sig->signer, sig->signature, bytes_of(message)));
    // Deterministic: the same key and message sign the same.
    auto again = sign_with_static_key(priv, bytes_of(message));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->signature, sig->signature);
    saw_negative_x |= (sig->signer[31] & 0x80) != 0;
  }
  // Both signs of A's x coordinate were covered (the X25519 key does not carry it).
  EXPECT_TRUE(saw_negative_x);
}

TEST(StaticKeySignature, RefusesWhatTheKeyDidNotSign) {
  const std::string_view message = "version 7 of peer 42";
  const auto priv = key(1);
  const auto other = key(2);
  const auto pub = x25519_public(priv);
  const auto sig = *sign_with_static_key(priv, bytes_of(message));
  const auto other_sig = *sign_with_static_key(other, bytes_of(message));

  struct Case {
    const char* name;
    std::vector<uint8_t> static_public;
    std::vector<uint8_t> signer;
    std::vector<uint8_t> signature;
    std::string message;
    bool valid;
  };
  auto v = [](const auto& c) { return std::vector<uint8_t>(c.begin(), c.end()); };
  auto flip = [](std::vector<uint8_t> b, size_t i, uint8_t mask = 0x01) {
    b[i] ^= mask;
    return b;
  };
  const Case cases[] = {
      {"genuine", v(pub), v(sig.signer), v(sig.signature), std::string(message), true},
      {"tampered_message", v(pub), v(sig.signer), v(sig.signature), "version 8 of peer 42", false},
      {"empty_message", v(pub), v(sig.signer), v(sig.signature), "", false},
      {"other_static_key", v(x25519_public(other)), v(sig.signer), v(sig.signature), std::string(message), false},
      {"signer_of_other_key", v(pub), v(other_sig.signer), v(sig.signature), std::string(message), false},
      {"other_key_signed_claiming_ours", v(pub), v(other_sig.signer), v(other_sig.signature), std::string(message),
       false},
      {"other_key_signed_consistently_but_checked_against_ours", v(pub), v(sig.signer), v(other_sig.signature),
       std::string(message), false},
      {"flipped_r", v(pub), v(sig.signer), flip(v(sig.signature), 3), std::string(message), false},
      {"flipped_s", v(pub), v(sig.signer), flip(v(sig.signature), 40), std::string(message), false},
      // -A maps to the same X25519 key; only the signature check can tell.
      {"negated_signer", v(pub), flip(v(sig.signer), 31, 0x80), v(sig.signature), std::string(message), false},
      {"short_signature", v(pub), v(sig.signer), std::vector<uint8_t>(sig.signature.begin(), sig.signature.end() - 1),
       std::string(message), false},
      {"short_signer", v(pub), std::vector<uint8_t>(sig.signer.begin(), sig.signer.end() - 1), v(sig.signature),
       std::string(message), false},
      {"short_static_key", std::vector<uint8_t>(pub.begin(), pub.end() - 1), v(sig.signer), v(sig.signature),
       std::string(message), false},
      {"zero_signer", v(pub), std::vector<uint8_t>(32, 0), v(sig.signature), std::string(message), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(verify_static_key_signature(c.static_public, c.signer, c.signature, bytes_of(c.message)), c.valid)
        << c.name;
}

}  // namespace
}  // namespace tessarin::crypto
