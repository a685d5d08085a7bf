// The plaintext packet protection that replaces TLS: packets travel in clear
// with an 8-byte SeaHash checksum in place of the AEAD tag and no header
// protection. The peer layer above encrypts and authenticates on its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>

#include <ngtcp2/ngtcp2.h>

namespace tessarin::tunnel::quic {

inline constexpr size_t kChecksumSize = 8;
// Packets a key may open with a bad checksum before the connection ends.
inline constexpr uint64_t kIntegrityLimit = uint64_t{1} << 36;

// SeaHash of (len(header) as u64 LE, header, len(payload) as u64 LE, payload).
uint64_t packet_checksum(std::span<const uint8_t> header, std::span<const uint8_t> payload);

// One context for every level: overhead 8, unlimited confidentiality limit.
const ngtcp2_crypto_ctx& plaintext_crypto_ctx();
// Dummy key material for the install calls (ngtcp2 only passes it back).
const ngtcp2_crypto_aead_ctx& plaintext_aead_ctx();
const ngtcp2_crypto_cipher_ctx& plaintext_cipher_ctx();
inline constexpr size_t kPlaintextIvLen = 12;
const uint8_t* plaintext_iv();
inline constexpr size_t kPlaintextSecretLen = 32;
const uint8_t* plaintext_secret();

// ngtcp2 callbacks.
int plaintext_encrypt(uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* aead_ctx,
                      const uint8_t* plaintext, size_t plaintextlen, const uint8_t* nonce, size_t noncelen,
                      const uint8_t* aad, size_t aadlen);
// NGTCP2_ERR_DECRYPT on a checksum mismatch (counted).
int plaintext_decrypt(uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* aead_ctx,
                      const uint8_t* ciphertext, size_t ciphertextlen, const uint8_t* nonce, size_t noncelen,
                      const uint8_t* aad, size_t aadlen);
// All-zero mask: no header protection.
int plaintext_hp_mask(uint8_t* dest, const ngtcp2_crypto_cipher* hp, const ngtcp2_crypto_cipher_ctx* hp_ctx,
                      const uint8_t* sample);

// Packets refused for a bad checksum, process-wide.
uint64_t checksum_failures();

}  // namespace tessarin::tunnel::quic
