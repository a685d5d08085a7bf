#include <gtest/gtest.h>

#include <set>
#include <thread>

#include <openssl/evp.h>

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

// The published vectors are all short; the wide code paths split data into
// 16-, 256- and 512-byte runs, so packet and super-packet sizes are checked
// against a second implementation.
std::vector<uint8_t> reference_seal(ByteSpan key, ByteSpan nonce, ByteSpan aad, ByteSpan pt) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  std::vector<uint8_t> out(pt.size() + 16);
  int n = 0;
  EVP_EncryptInit_ex(c, key.size() == 16 ? EVP_aes_128_gcm() : EVP_aes_256_gcm(), nullptr, key.data(),
                     nonce.data());
  EVP_EncryptUpdate(c, nullptr, &n, aad.data(), static_cast<int>(aad.size()));
  EVP_EncryptUpdate(c, out.data(), &n, pt.data(), static_cast<int>(pt.size()));
  EVP_EncryptFinal_ex(c, out.data() + pt.size(), &n);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, out.data() + pt.size());
  EVP_CIPHER_CTX_free(c);
  return out;
}

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 131 + (i >> 8));
  return v;
}

TEST(AesGcm, MatchesAReferenceAtPacketSizes) {
  const auto nonce = pattern(12, 9);
  for (size_t key_len : {16u, 32u}) {
    const auto key = pattern(key_len, 1);
    auto g = crypto::AesGcm::create(key);
    ASSERT_TRUE(g);
    for (size_t aad_len : {0u, 10u, 33u}) {
      const auto aad = pattern(aad_len, 5);
      for (size_t len : {1u, 15u, 16u, 255u, 256u, 257u, 511u, 512u, 1400u, 1500u, 4097u, 65535u, 65536u}) {
        SCOPED_TRACE(testing::Message() << "key " << key_len << " aad " << aad_len << " len " << len);
        const auto pt = pattern(len, 3);
        std::vector<uint8_t> out = pt;
        out.resize(len + 16);
        g->seal(nonce, aad, {out.data(), len}, {out.data() + len, 16});
        ASSERT_EQ(out, reference_seal(key, nonce, aad, pt));

        ASSERT_TRUE(g->open(nonce, aad, {out.data(), len}, {out.data() + len, 16}));
        ASSERT_TRUE(std::equal(pt.begin(), pt.end(), out.begin()));

        g->seal(nonce, aad, {out.data(), len}, {out.data() + len, 16});
        out[len - 1] ^= 0x80;  // the last byte: the tail block of every path
        EXPECT_FALSE(g->open(nonce, aad, {out.data(), len}, {out.data() + len, 16}));
      }
    }
  }
}

// Any changed bit of the tag, in either of its halves, refuses the packet.
TEST(AesGcm, RefusesEveryAlteredTagByte) {
  auto g = crypto::AesGcm::create(pattern(16, 1));
  ASSERT_TRUE(g);
  const auto nonce = pattern(12, 9);
  const auto pt = pattern(100, 3);
  std::vector<uint8_t> out = pt;
  out.resize(pt.size() + 16);
  g->seal(nonce, {}, {out.data(), pt.size()}, {out.data() + pt.size(), 16});
  for (size_t i = 0; i < 16; ++i) {
    for (uint8_t bit : {uint8_t(0x01), uint8_t(0x80)}) {
      auto bad = out;
      bad[pt.size() + i] ^= bit;
      EXPECT_FALSE(g->open(nonce, {}, {bad.data(), pt.size()}, {bad.data() + pt.size(), 16}))
          << "byte " << i << " bit " << int(bit);
    }
  }
  EXPECT_TRUE(g->open(nonce, {}, {out.data(), pt.size()}, {out.data() + pt.size(), 16}));
}

TEST(AesGcm, OneKeySealsOnManyThreadsAtOnce) {
  auto g = crypto::AesGcm::create(pattern(16, 1));
  ASSERT_TRUE(g);
  const auto aad = pattern(10, 5);
  auto run = [&](uint8_t seed) {
    std::vector<uint8_t> tags;
    for (int i = 0; i < 2000; ++i) {
      auto nonce = pattern(12, static_cast<uint8_t>(seed + i));
      auto data = pattern(1400, seed);
      std::array<uint8_t, 16> tag;
      g->seal(nonce, aad, data, tag);
      tags.insert(tags.end(), tag.begin(), tag.end());
    }
    return tags;
  };
  std::vector<std::vector<uint8_t>> alone, together(4);
  for (uint8_t t = 0; t < 4; ++t) alone.push_back(run(t));
  {
    std::vector<std::jthread> threads;
    for (uint8_t t = 0; t < 4; ++t) threads.emplace_back([&, t] { together[t] = run(t); });
  }
  EXPECT_EQ(together, alone);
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
