#include "tunnel/quic/plaintext_crypto.h"

#include <cstring>
#include <limits>

#include "base/byte_order.h"
#include "base/seahash.h"

namespace tessarin::tunnel::quic {

namespace {

std::atomic<uint64_t> g_checksum_failures{0};

void write_part(SeaHasher& h, std::span<const uint8_t> part) {
  uint8_t len[8];
  store_u64_le(len, part.size());
  h.write(len);
  h.write(part);
}

}  // namespace

uint64_t packet_checksum(std::span<const uint8_t> header, std::span<const uint8_t> payload) {
  SeaHasher h;
  write_part(h, header);
  write_part(h, payload);
  return h.finish();
}

const ngtcp2_crypto_ctx& plaintext_crypto_ctx() {
  static const ngtcp2_crypto_ctx ctx = [] {
    ngtcp2_crypto_ctx c{};
    c.aead.max_overhead = kChecksumSize;
    c.max_encryption = std::numeric_limits<uint64_t>::max();
    c.max_decryption_failure = kIntegrityLimit;
    return c;
  }();
  return ctx;
}

const ngtcp2_crypto_aead_ctx& plaintext_aead_ctx() {
  static const ngtcp2_crypto_aead_ctx ctx{};
  return ctx;
}

const ngtcp2_crypto_cipher_ctx& plaintext_cipher_ctx() {
  static const ngtcp2_crypto_cipher_ctx ctx{};
  return ctx;
}

const uint8_t* plaintext_iv() {
  static const uint8_t iv[kPlaintextIvLen] = {};
  return iv;
}

const uint8_t* plaintext_secret() {
  static const uint8_t secret[kPlaintextSecretLen] = {};
  return secret;
}

int plaintext_encrypt(uint8_t* dest, const ngtcp2_crypto_aead*, const ngtcp2_crypto_aead_ctx*,
                      const uint8_t* plaintext, size_t plaintextlen, const uint8_t*, size_t, const uint8_t* aad,
                      size_t aadlen) {
  if (dest != plaintext && plaintextlen > 0) std::memmove(dest, plaintext, plaintextlen);
  const uint64_t sum = packet_checksum({aad, aadlen}, {dest, plaintextlen});
  store_u64_be(dest + plaintextlen, sum);
  return 0;
}

int plaintext_decrypt(uint8_t* dest, const ngtcp2_crypto_aead*, const ngtcp2_crypto_aead_ctx*,
                      const uint8_t* ciphertext, size_t ciphertextlen, const uint8_t*, size_t, const uint8_t* aad,
                      size_t aadlen) {
  if (ciphertextlen < kChecksumSize) {
    g_checksum_failures.fetch_add(1, std::memory_order_relaxed);
    return NGTCP2_ERR_DECRYPT;
  }
  const size_t len = ciphertextlen - kChecksumSize;
  uint8_t expect[kChecksumSize];
  store_u64_be(expect, packet_checksum({aad, aadlen}, {ciphertext, len}));
  if (std::memcmp(expect, ciphertext + len, kChecksumSize) != 0) {
    g_checksum_failures.fetch_add(1, std::memory_order_relaxed);
    return NGTCP2_ERR_DECRYPT;
  }
  if (dest != ciphertext && len > 0) std::memmove(dest, ciphertext, len);
  return 0;
}

int plaintext_hp_mask(uint8_t* dest, const ngtcp2_crypto_cipher*, const ngtcp2_crypto_cipher_ctx*, const uint8_t*) {
  std::memset(dest, 0, NGTCP2_HP_SAMPLELEN);
  return 0;
}

uint64_t checksum_failures() { return g_checksum_failures.load(std::memory_order_relaxed); }

}  // namespace tessarin::tunnel::quic
