#include "base/seahash.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tessarin {
namespace {

nlohmann::json load_vectors() {
  std::ifstream in(std::filesystem::path(TESSARIN_TESTDATA_DIR) / "seahash" / "vectors.json");
  return nlohmann::json::parse(in);
}

std::vector<uint8_t> from_hex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

uint64_t hex_u64(const nlohmann::json& j) { return std::stoull(j.get<std::string>(), nullptr, 16); }

TEST(SeaHash, Vectors) {
  const auto doc = load_vectors();
  ASSERT_FALSE(doc["vectors"].empty());
  for (const auto& v : doc["vectors"]) {
    SCOPED_TRACE(v["input_text"].get<std::string>());
    const auto input = from_hex(v["input_hex"]);
    ASSERT_EQ(input.size(), v["input_len"].get<size_t>());
    const uint64_t expected = hex_u64(v["output_u64_hex"]);
    if (v.contains("seeds_hex")) {
      const auto& s = v["seeds_hex"];
      SeaHasher::Seeds seeds = {hex_u64(s[0]), hex_u64(s[1]), hex_u64(s[2]), hex_u64(s[3])};
      EXPECT_EQ(seahash_seeded(input, seeds), expected);
    } else {
      EXPECT_EQ(seahash(input), expected);
    }
  }
}

TEST(SeaHash, DiffuseVectors) {
  const auto doc = load_vectors();
  ASSERT_FALSE(doc["diffuse_vectors"]["vectors"].empty());
  for (const auto& v : doc["diffuse_vectors"]["vectors"]) {
    EXPECT_EQ(seahash_diffuse(hex_u64(v["input_hex"])), hex_u64(v["output_hex"])) << v["input_hex"];
  }
}

// Every split of the input into three pieces gives the one-shot result.
TEST(SeaHash, IncrementalMatchesOneShot) {
  std::vector<uint8_t> data(41);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 37 + 11);
  const std::span<const uint8_t> all(data);
  for (size_t len = 0; len <= data.size(); ++len) {
    const uint64_t expected = seahash(all.first(len));
    for (size_t a = 0; a <= len; ++a) {
      for (size_t b = a; b <= len; ++b) {
        SeaHasher h;
        h.write(all.subspan(0, a));
        h.write(all.subspan(a, b - a));
        h.write(all.subspan(b, len - b));
        ASSERT_EQ(h.finish(), expected) << "len " << len << " splits " << a << "," << b;
      }
    }
  }
}

// The plain form: every word built byte by byte, one lane after another.
uint64_t bytewise_seahash(std::span<const uint8_t> bytes) {
  SeaHasher::Seeds s = SeaHasher::kDefaultSeeds;
  for (size_t i = 0; i < bytes.size(); i += 8) {
    uint64_t word = 0;
    for (size_t k = 0; k < 8 && i + k < bytes.size(); ++k) word |= uint64_t{bytes[i + k]} << (8 * k);
    s = {s[1], s[2], s[3], seahash_diffuse(s[0] ^ word)};
  }
  return seahash_diffuse(s[0] ^ s[1] ^ s[2] ^ s[3] ^ bytes.size());
}

// The word-loading hasher matches the plain form for lengths around every
// lane boundary, at every alignment, whole and written in two pieces.
TEST(SeaHash, WordLoadingMatchesBytewise) {
  std::vector<uint8_t> data(1500 + 8);
  uint64_t x = 0x9e3779b97f4a7c15ULL;
  for (auto& b : data) b = static_cast<uint8_t>((x = x * 6364136223846793005ULL + 1442695040888963407ULL) >> 56);
  for (size_t offset = 0; offset < 8; ++offset) {
    for (size_t len : {0, 1, 7, 8, 9, 31, 32, 33, 63, 64, 65, 100, 255, 256, 1200, 1399, 1400, 1500}) {
      const std::span<const uint8_t> in(data.data() + offset, len);
      const uint64_t expected = bytewise_seahash(in);
      ASSERT_EQ(seahash(in), expected) << "offset " << offset << " len " << len;
      for (size_t cut : {size_t{1}, size_t{13}, len / 2}) {
        if (cut > len) continue;
        SeaHasher h;
        h.write(in.first(cut));
        h.write(in.subspan(cut));
        ASSERT_EQ(h.finish(), expected) << "offset " << offset << " len " << len << " cut " << cut;
      }
    }
  }
}

TEST(SeaHash, FinishLeavesHasherUsable) {
  const std::string text = "to be or not to be";
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  SeaHasher h;
  h.write(bytes.first(5));
  EXPECT_EQ(h.finish(), seahash(bytes.first(5)));
  h.write(bytes.subspan(5));
  EXPECT_EQ(h.finish(), 1988685042348123509ULL);
}

}  // namespace
}  // namespace tessarin
