#include <gtest/gtest.h>

#include "crypto/primitives.h"
#include "support/vectors.h"

namespace tessarin::crypto {
namespace {

using test::hex;
using test::unhex;

std::vector<nlohmann::json> group(const char* name) {
  auto all = test::load_vectors("kdf/vectors.json")[name];
  return {all.begin(), all.end()};
}

class HkdfVectors : public ::testing::TestWithParam<nlohmann::json> {};

TEST_P(HkdfVectors, ExtractAndExpand) {
  const auto& v = GetParam();
  std::string name = v["name"];
  auto ikm = unhex(v["ikm_hex"]);
  auto salt = unhex(v["salt_hex"]);
  auto info = unhex(v["info_hex"]);
  auto prk = crypto::hkdf_extract(salt, ikm);
  EXPECT_EQ(hex(prk), v["prk_hex"].get<std::string>()) << name;
  std::vector<uint8_t> okm(v["length"].get<size_t>());
  crypto::hkdf_expand(prk, info, okm);
  EXPECT_EQ(hex(okm), v["okm_hex"].get<std::string>()) << name;
  std::vector<uint8_t> oneshot(okm.size());
  crypto::hkdf_sha256(salt, ikm, info, oneshot);
  EXPECT_EQ(oneshot, okm) << name;
}
INSTANTIATE_TEST_SUITE_P(Rfc5869, HkdfVectors, ::testing::ValuesIn(group("hkdf_sha256")));

class HmacVectors : public ::testing::TestWithParam<nlohmann::json> {};

TEST_P(HmacVectors, Mac) {
  const auto& v = GetParam();
  std::string name = v["name"];
  auto key = unhex(v["key_hex"]);
  auto data = unhex(v["data_hex"]);
  std::string expected = v["mac_hex"];
  auto mac = crypto::hmac_sha256(key, data);
  EXPECT_EQ(hex(mac).substr(0, expected.size()), expected) << name;

  // Incremental use, as the secret proof does (label, then challenge).
  crypto::HmacSha256 h(key);
  size_t half = data.size() / 2;
  h.update({data.data(), half}).update({data.data() + half, data.size() - half});
  crypto::HmacSha256 copy = h;
  EXPECT_TRUE(h.verify(mac)) << name;
  auto wrong = mac;
  wrong[31] ^= 1;
  EXPECT_FALSE(copy.verify(wrong)) << name;
}
INSTANTIATE_TEST_SUITE_P(Rfc4231, HmacVectors, ::testing::ValuesIn(group("hmac_sha256")));

}  // namespace
}  // namespace tessarin::crypto
