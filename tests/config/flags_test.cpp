#include <gtest/gtest.h>

#include <limits>

#include "config/flags.h"

namespace tessarin::config {
namespace {

FlagValue u(uint64_t n) { return {n}; }

TEST(Flags, DefaultsRoundTripThroughTheTable) {
  const FlagTable table = flags_to_table(gen_default_flags());
  ASSERT_EQ(table.size(), kFlagCount);
  EXPECT_EQ(table.at("mtu"), u(1380));
  EXPECT_EQ(table.at("quic_listen_port"), u(4294967295u));
  EXPECT_EQ(table.at("instance_recv_bps_limit"), u(std::numeric_limits<uint64_t>::max()));
  EXPECT_EQ(table.at("tld_dns_zone"), FlagValue{std::string("qx.net.")});
  EXPECT_EQ(table.at("data_compress_algo"), u(1));
  EXPECT_EQ(table.at("encryption_algorithm"), FlagValue{std::string("aes-gcm")});
  auto back = flags_from_table(table);
  ASSERT_TRUE(back) << back.error().full_text();
  EXPECT_EQ(*back, gen_default_flags());

  // Exactly four switches are on by default.
  int on = 0;
  for (const auto& [key, value] : table) on += value == FlagValue{true};
  EXPECT_EQ(on, 4);
}

TEST(Flags, EncryptionAlgorithmTexts) {
  EXPECT_EQ(encryption_algorithm_text(EncryptionAlgorithm::Xor), "xor");
  EXPECT_EQ(encryption_algorithm_text(EncryptionAlgorithm::AesGcm), "aes-gcm");
  EXPECT_EQ(encryption_algorithm_text(EncryptionAlgorithm::Aes256Gcm), "aes-256-gcm");
}

TEST(Flags, KeyLookupIsExact) {
  EXPECT_EQ(deserialize_flags_field("need_p2p"), std::optional<size_t>(36));
  EXPECT_EQ(deserialize_flags_field("default_protocol"), std::optional<size_t>(0));
  EXPECT_EQ(deserialize_flags_field("enable_udp_broadcast_relay"), std::optional<size_t>(40));
  for (const char* other : {"Need_P2P", "need-p2p", "colour", "MTU", ""}) {
    EXPECT_EQ(deserialize_flags_field(other), std::nullopt) << other;
  }
}

TEST(Flags, UnknownKeysAreSkipped) {
  FlagTable table = flags_to_table(gen_default_flags());
  table["colour"] = FlagValue{std::string("blue")};
  auto flags = flags_from_table(table);
  ASSERT_TRUE(flags);
  EXPECT_EQ(*flags, gen_default_flags());
}

TEST(Flags, RefusedValues) {
  struct Case {
    const char* key;
    FlagValue value;
    const char* error;
  };
  const Case cases[] = {
      {"mtu", FlagValue{std::string("1380")}, "invalid flag `mtu`: invalid type: string \"1380\", expected u32"},
      {"mtu", FlagValue{int64_t{-1}}, "invalid flag `mtu`: invalid value: integer `-1`, expected u32"},
      {"mtu", u(4294967296), "invalid flag `mtu`: invalid value: integer `4294967296`, expected u32"},
      {"mtu", FlagValue{1380.5}, "invalid flag `mtu`: invalid type: floating point `1380.5`, expected u32"},
      {"multi_thread", u(1), "invalid flag `multi_thread`: invalid type: integer `1`, expected a boolean"},
      {"dev_name", FlagValue{true}, "invalid flag `dev_name`: invalid type: boolean `true`, expected a string"},
      {"data_compress_algo", u(2147483648), "invalid flag `data_compress_algo`: invalid value: integer `2147483648`, expected i32"},
  };
  for (const auto& c : cases) {
    FlagTable table = flags_to_table(gen_default_flags());
    table[c.key] = c.value;
    auto r = flags_from_table(table);
    ASSERT_FALSE(r) << c.key;
    EXPECT_EQ(r.error().full_text(), c.error);
  }
}

TEST(Flags, SignedCompressionAndMissingKey) {
  FlagTable table = flags_to_table(gen_default_flags());
  table["data_compress_algo"] = FlagValue{int64_t{-1}};
  auto r = flags_from_table(table);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->data_compress_algo, -1);

  table.erase("mtu");
  auto missing = flags_from_table(table);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().full_text(), "missing field `mtu`");
}

TEST(Flags, MtuBelowTheAdapterMinimumIsRefused) {
  FlagsInConfig f = gen_default_flags();
  f.mtu = 87;  // 20 of it goes to the cipher
  EXPECT_FALSE(check_flags_mtu(f));
  f.mtu = 88;
  EXPECT_TRUE(check_flags_mtu(f));
  f.enable_encryption = false;
  f.mtu = 68;
  EXPECT_TRUE(check_flags_mtu(f));
  f.mtu = 0;
  EXPECT_FALSE(check_flags_mtu(f));
}

}  // namespace
}  // namespace tessarin::config
