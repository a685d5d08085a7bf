#include <gtest/gtest.h>

#include <vector>

#include "base/seahash.h"
#include "tunnel/quic/plaintext_crypto.h"

namespace tessarin::tunnel::quic {
namespace {

TEST(PlaintextCryptoTest, ChecksumHashesLengthPrefixedHeaderThenPayload) {
  const std::vector<uint8_t> header = {0x40, 1, 2, 3};
  const std::vector<uint8_t> payload = {9, 8, 7};
  std::vector<uint8_t> manual = {4, 0, 0, 0, 0, 0, 0, 0, 0x40, 1, 2, 3, 3, 0, 0, 0, 0, 0, 0, 0, 9, 8, 7};
  EXPECT_EQ(packet_checksum(header, payload), seahash(manual));
  // Moving a byte from the header to the payload changes the sum.
  EXPECT_NE(packet_checksum({header.data(), 3}, std::vector<uint8_t>{3, 9, 8, 7}), packet_checksum(header, payload));
}

TEST(PlaintextCryptoTest, EncryptAppendsBigEndianSumAndDecryptChecksIt) {
  const std::vector<uint8_t> aad = {0x41, 0xaa, 0xbb};
  std::vector<uint8_t> buf = {1, 2, 3, 4, 5};
  buf.resize(buf.size() + kChecksumSize);
  ASSERT_EQ(plaintext_encrypt(buf.data(), nullptr, nullptr, buf.data(), 5, nullptr, 0, aad.data(), aad.size()), 0);
  const uint64_t sum = packet_checksum(aad, std::span<const uint8_t>(buf.data(), 5));
  for (int i = 0; i < 8; ++i) EXPECT_EQ(buf[5 + i], uint8_t(sum >> (56 - 8 * i)));

  std::vector<uint8_t> out(5);
  EXPECT_EQ(plaintext_decrypt(out.data(), nullptr, nullptr, buf.data(), buf.size(), nullptr, 0, aad.data(),
                              aad.size()),
            0);
  EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3, 4, 5}));

  const uint64_t failures = checksum_failures();
  struct Case {
    const char* name;
    size_t index;
  };
  for (const Case& c : {Case{"payload", 2}, Case{"checksum", 9}}) {
    auto bad = buf;
    bad[c.index] ^= 0x01;
    EXPECT_EQ(plaintext_decrypt(out.data(), nullptr, nullptr, bad.data(), bad.size(), nullptr, 0, aad.data(),
                                aad.size()),
              NGTCP2_ERR_DECRYPT)
        << c.name;
  }
  const std::vector<uint8_t> other_header = {0x41, 0xaa, 0xbc};
  EXPECT_EQ(plaintext_decrypt(out.data(), nullptr, nullptr, buf.data(), buf.size(), nullptr, 0, other_header.data(),
                              other_header.size()),
            NGTCP2_ERR_DECRYPT);
  EXPECT_EQ(checksum_failures(), failures + 3);
}

TEST(PlaintextCryptoTest, NoHeaderProtectionAndLimits) {
  uint8_t mask[NGTCP2_HP_SAMPLELEN];
  std::fill(std::begin(mask), std::end(mask), 0xff);
  const uint8_t sample[NGTCP2_HP_SAMPLELEN] = {1, 2, 3};
  ASSERT_EQ(plaintext_hp_mask(mask, nullptr, nullptr, sample), 0);
  for (uint8_t b : mask) EXPECT_EQ(b, 0);
  EXPECT_EQ(plaintext_crypto_ctx().aead.max_overhead, 8u);
  EXPECT_EQ(plaintext_crypto_ctx().max_encryption, UINT64_MAX);
  EXPECT_EQ(plaintext_crypto_ctx().max_decryption_failure, uint64_t{1} << 36);
}

}  // namespace
}  // namespace tessarin::tunnel::quic
