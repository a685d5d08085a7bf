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
