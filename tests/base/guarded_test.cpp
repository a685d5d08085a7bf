#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/guarded.h"

namespace tessarin {
namespace {

TEST(Guarded, ChangesMadeUnderTheLockAreNeverLost) {
  struct Pair {
    int a = 0;
    int b = 0;
  };
  Guarded<Pair> g;
  std::vector<std::thread> threads;
  std::atomic<int> torn{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        g.with([](Pair& p) {
          ++p.a;
          ++p.b;
        });
        if (const auto p = g.load(); p.a != p.b) ++torn;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(g.load().a, 8000);
  EXPECT_EQ(g.load().b, 8000);
}

TEST(Guarded, WithReturnsWhatTheCallbackReturns) {
  const Guarded<std::string> g("abc");
  EXPECT_EQ(g.with([](const std::string& s) { return s.size(); }), 3u);
  Guarded<std::vector<int>> v(3, 7);
  v.with([](std::vector<int>& x) { x.push_back(8); });
  EXPECT_EQ(v.load(), (std::vector<int>{7, 7, 7, 8}));
}

}  // namespace
}  // namespace tessarin
