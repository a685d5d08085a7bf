#include <gtest/gtest.h>

#include "node/trusted_keys.h"

namespace tessarin::node {
namespace {

TEST(TrustedKey, ExpiresAtTheExpirySecond) {
  EXPECT_FALSE((TrustedKey{"route", std::nullopt}).expired(1'000'000));
  EXPECT_FALSE((TrustedKey{"route", 100}).expired(99));
  EXPECT_TRUE((TrustedKey{"route", 100}).expired(100));
}

TEST(TrustedKeyMap, RemovingAHostedNetworkKeepsOthersAndGivesBackStorage) {
  TrustedKeyMap map;
  const TrustedKeyTable one{{{1, 2, 3}, TrustedKey{"route", std::nullopt}}};
  for (int i = 0; i < 200; ++i) map.replace("net-" + std::to_string(i), one);
  auto held = map.get("net-7");
  ASSERT_NE(held, nullptr);

  EXPECT_TRUE(map.remove("net-7"));
  EXPECT_FALSE(map.remove("net-7"));
  EXPECT_EQ(map.get("net-7"), nullptr);
  EXPECT_EQ(held->size(), 1u);  // a reader keeps the row it took
  EXPECT_NE(map.get("net-8"), nullptr);
  EXPECT_EQ(map.size(), 199u);

  for (int i = 0; i < 200; ++i) map.remove("net-" + std::to_string(i));
  EXPECT_EQ(map.size(), 0u);
  EXPECT_LE(map.capacity(), TrustedKeyMap::kShards);
}

}  // namespace
}  // namespace tessarin::node
