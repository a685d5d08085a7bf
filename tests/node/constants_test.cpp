#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "node/constants.h"

namespace tessarin::node {
namespace {

TEST(Constants, ValuesSeenAlikeFromManyThreads) {
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      if (!direct_connect_to_public_server() || manual_reconnect_interval_ms() != 1000 ||
          max_direct_conns_per_peer() != 3 || foreign_network_info_min_interval_secs() != 10)
        ++wrong;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace tessarin::node
