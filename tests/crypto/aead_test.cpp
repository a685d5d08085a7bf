#include <gtest/gtest.h>

#include <set>

#include "crypto/primitives.h"
#include "support/vectors.h"

namespace tessarin::crypto {
namespace {

using test::hex;
using test::unhex;

struct AeadVector {
  std::string family;  // "aes_gcm" or "chacha20_poly1305"
  nlohmann::json v;
};

std::vector<AeadVector> all_vectors() {
  auto all = test::load_vectors("aead/vectors.json");
  std::vector<AeadVector> out;
  for (const char* fam : {"aes_gcm", "chacha20_poly1305"}) {
    for (auto& v : all[fam]["vectors"]) out.push_back({fam, v});
  }
  return out;
}

class AeadVectors : public ::testing::TestWithParam<AeadVector> {
 protected:
  // Seals the vector's plaintext; returns ciphertext || tag.
  std::vector<uint8_t> seal() {
    const auto& v = GetParam().v;
    auto pt = unhex(v["plaintext_hex"]);
    auto aad = unhex(v["aad_hex"]);
    if (GetParam().family == "aes_gcm") {
      auto g = crypto::AesGcm::create(unhex(v["key_hex"]));
      EXPECT_TRUE(g);
      std::vector<uint8_t> out = pt;
      out.resize(pt.size() + 16);
      g->seal(unhex(v["iv_hex"]), aad, {out.data(), pt.size()}, {out.data() + pt.size(), 16});
      return out;
    }
    std::vector<uint8_t> out(pt.size() + 16);
    crypto::chacha_seal(crypto::SecretKey32(unhex(v["key_hex"])), unhex(v["nonce_hex"]), aad, pt, out);
    return out;
  }
  // Opens ciphertext || tag of the vector; nullopt when refused.
  std::optional<std::vector<uint8_t>> open() {
    const auto& v = GetParam().v;
    auto ct = unhex(v["ciphertext_hex"]);
    auto tag = unhex(v["tag_hex"]);
    auto aad = unhex(v["aad_hex"]);
    if (GetParam().family == "aes_gcm") {
      auto g = crypto::AesGcm::create(unhex(v["key_hex"]));
      EXPECT_TRUE(g);
      if (!g->open(unhex(v["iv_hex"]), aad, ct, tag)) return std::nullopt;
      return ct;
    }
    std::vector<uint8_t> joined = ct;
    joined.insert(joined.end(), tag.begin(), tag.end());
    std::vector<uint8_t> pt(ct.size());
    if (!crypto::chacha_open(crypto::SecretKey32(unhex(v["key_hex"])), unhex(v["nonce_hex"]), aad,
                             joined, pt)) {
      return std::nullopt;
    }
    return pt;
  }
};

TEST_P(AeadVectors, SealAndOpen) {
  const auto& v = GetParam().v;
  std::string name = v["name"];
  if (v["result"] == "invalid") {
    EXPECT_FALSE(open()) << name << ": an altered tag was accepted";
    return;
  }
  EXPECT_EQ(hex(seal()), v["ciphertext_hex"].get<std::string>() + v["tag_hex"].get<std::string>())
      << name;
  auto pt = open();
  ASSERT_TRUE(pt) << name;
  EXPECT_EQ(hex(*pt), v["plaintext_hex"].get<std::string>()) << name;
}

INSTANTIATE_TEST_SUITE_P(Published, AeadVectors, ::testing::ValuesIn(all_vectors()),
                         [](const auto& info) {
                           return info.param.family + "_" + std::to_string(info.index);
                         });

TEST(AesGcm, RefusesOtherKeyLengths) {
  EXPECT_FALSE(crypto::AesGcm::create(std::vector<uint8_t>(24)));
  EXPECT_FALSE(crypto::AesGcm::create(std::vector<uint8_t>(0)));
}

}  // namespace
}  // namespace tessarin::crypto

namespace tessarin::crypto {
namespace {

TEST(RandomBytesFast, NeverRepeatsANonce) {
  std::set<std::array<uint8_t, 12>> seen;
  for (int i = 0; i < 2000; ++i) {  // crosses several batch refills
    std::array<uint8_t, 12> n{};
    crypto::random_bytes_fast(n);
    EXPECT_TRUE(seen.insert(n).second);
  }
}

}  // namespace
}  // namespace tessarin::crypto
