#include <gtest/gtest.h>

#include <atomic>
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
      if (!kDirectConnectToPublicServer || kManualReconnectIntervalMs != 1000 || kMaxDirectConnsPerPeer != 3 ||
          kForeignNetworkInfoMinIntervalSecs != 10)
        ++wrong;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace tessarin::node
