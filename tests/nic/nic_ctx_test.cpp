#include "nic/nic_ctx.h"

#include <gtest/gtest.h>

#include <regex>

namespace tessarin::nic {
namespace {

struct MtuCase {
  uint32_t configured;
  bool encryption;
  uint32_t want;
};

TEST(AdapterMtu, SubtractsTheOverheadWithoutWrapping) {
  const MtuCase cases[] = {
      {1380, true, 1360}, {1380, false, 1380}, {20, true, kMinAdapterMtu}, {0, true, kMinAdapterMtu},
      {10, false, kMinAdapterMtu}, {100000, false, kMaxAdapterMtu}, {65555, true, kMaxAdapterMtu},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(adapter_mtu(c.configured, c.encryption), c.want) << c.configured << " " << c.encryption;
  }
}

TEST(AdapterName, GeneratedNamesFollowThePattern) {
  std::mt19937 rng(7);
  const std::regex re("qx_5_[a-z0-9]{4}");
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(std::regex_match(generate_adapter_name(5, rng), re));
}

}  // namespace
}  // namespace tessarin::nic
