#include "base/siphash.h"

#include <array>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

namespace tessarin {
namespace {

std::vector<uint8_t> from_hex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

uint64_t load_le64(std::span<const uint8_t> b) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v |= uint64_t{b[i]} << (8 * i);
  return v;
}

uint64_t run(std::string_view variant, std::span<const uint8_t, 16> key, std::span<const uint8_t> msg) {
  return variant == "SipHash-1-3" ? siphash13(key, msg) : siphash24(key, msg);
}

TEST(SipHash, Vectors) {
  std::ifstream in(std::filesystem::path(TESSARIN_TESTDATA_DIR) / "siphash" / "vectors.json");
  const auto doc = nlohmann::json::parse(in);
  int seen13 = 0, seen24 = 0;
  for (const auto& v : doc["vectors"]) {
    const std::string variant = v["variant"];
    const auto key = from_hex(v["key_hex"]);
    const auto msg = from_hex(v["message_hex"]);
    const auto out = from_hex(v["output_hex"]);
    ASSERT_EQ(key.size(), 16u);
    ASSERT_EQ(out.size(), 8u);
    SCOPED_TRACE(variant + " message length " + std::to_string(msg.size()));
    const std::span<const uint8_t, 16> k(key.data(), 16);
    EXPECT_EQ(run(variant, k, msg), load_le64(out));
    EXPECT_EQ(run(variant, k, msg), std::stoull(v["output_u64_hex"].get<std::string>(), nullptr, 16));
    (variant == "SipHash-1-3" ? seen13 : seen24)++;
  }
  EXPECT_EQ(seen13, 64);
  EXPECT_EQ(seen24, 64);
}

TEST(SipHash, IncrementalMatchesOneShot) {
  std::array<uint8_t, 16> key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0xa0 + i);
  std::vector<uint8_t> data(27);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 91 + 3);
  const std::span<const uint8_t> all(data);
  for (size_t len = 0; len <= data.size(); ++len) {
    const uint64_t expected13 = siphash13(key, all.first(len));
    const uint64_t expected24 = siphash24(key, all.first(len));
    for (size_t a = 0; a <= len; ++a) {
      for (size_t b = a; b <= len; ++b) {
        SipHasher13 h13(key);
        SipHasher24 h24(key);
        for (auto piece : {all.subspan(0, a), all.subspan(a, b - a), all.subspan(b, len - b)}) {
          h13.write(piece);
          h24.write(piece);
        }
        ASSERT_EQ(h13.finish(), expected13) << "len " << len << " splits " << a << "," << b;
        ASSERT_EQ(h24.finish(), expected24) << "len " << len << " splits " << a << "," << b;
      }
    }
  }
  // The two-word constructor reads the key halves little-endian.
  SipHasher13 from_words(load_le64(std::span(key).first(8)), load_le64(std::span(key).subspan(8)));
  from_words.write(all);
  EXPECT_EQ(from_words.finish(), siphash13(key, all));
}

// OpenSSL's SipHash MAC with 1 compression and 3 finalisation rounds.
uint64_t openssl_siphash13(std::span<const uint8_t, 16> key, std::span<const uint8_t> msg) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
  unsigned c_rounds = 1, d_rounds = 3;
  size_t size = 8;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
      OSSL_PARAM_construct_end(),
  };
  std::array<uint8_t, 8> out{};
  size_t out_len = 0;
  const bool ok = ctx && EVP_MAC_init(ctx, key.data(), key.size(), params) == 1 &&
                  EVP_MAC_update(ctx, msg.data(), msg.size()) == 1 &&
                  EVP_MAC_final(ctx, out.data(), &out_len, out.size()) == 1 && out_len == 8;
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  EXPECT_TRUE(ok) << "OpenSSL SIPHASH failed";
  return load_le64(out);
}

TEST(SipHash, Siphash13MatchesOpenSsl) {
  std::mt19937_64 rng(20240611);  // fixed seed: failures reproduce
  for (size_t len : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 33u, 64u, 1000u}) {
    std::array<uint8_t, 16> key;
    for (auto& b : key) b = static_cast<uint8_t>(rng());
    std::vector<uint8_t> msg(len);
    for (auto& b : msg) b = static_cast<uint8_t>(rng());
    EXPECT_EQ(siphash13(key, msg), openssl_siphash13(key, msg)) << "length " << len;
  }
}

}  // namespace
}  // namespace tessarin
