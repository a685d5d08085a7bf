#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/sharded_map.h"

namespace tessarin {
namespace {

TEST(ShardedMap, ShrinkGivesBackStorage) {
  ShardedMap<int, int> m;
  for (int i = 0; i < 5000; ++i) m.get_or_insert(i, [] { return std::make_shared<int>(0); });
  const size_t grown = m.bucket_count();
  m.remove_if([](int k, const std::shared_ptr<int>&) { return k >= 10; });
  m.shrink();
  EXPECT_EQ(m.size(), 10u);
  EXPECT_LT(m.bucket_count(), grown / 10);
}

TEST(ShardedMap, ShrinkLeavesShardsWithinTheAllowedSpare) {
  ShardedMap<int, int> m;
  for (int i = 0; i < 5000; ++i) m.get_or_insert(i, [i] { return std::make_shared<int>(i); });
  m.remove_if([](int, const std::shared_ptr<int>&) { return true; });
  const size_t grown = m.bucket_count();
  m.shrink(1'000'000);
  EXPECT_EQ(m.bucket_count(), grown);
  m.shrink(16);
  EXPECT_LE(m.capacity(), (ShardedMap<int, int>::kShards));
}

TEST(ShardedMap, OperationsOnOneKey) {
  struct Step {
    std::string name;
    std::function<void(ShardedMap<std::string, int>&)> act;
    std::optional<int> value_after;  // what get("k") sees, absent for null
  } steps[] = {
      {"absent at first", [](auto&) {}, std::nullopt},
      {"get_or_insert creates",
       [](auto& m) { EXPECT_EQ(*m.get_or_insert("k", [] { return std::make_shared<int>(1); }), 1); }, 1},
      {"get_or_insert keeps what is there",
       [](auto& m) { EXPECT_EQ(*m.get_or_insert("k", [] { return std::make_shared<int>(2); }), 1); }, 1},
      {"insert_or_assign replaces", [](auto& m) { m.insert_or_assign("k", std::make_shared<int>(3)); }, 3},
      {"erase returns the value", [](auto& m) { EXPECT_EQ(*m.erase("k"), 3); }, std::nullopt},
      {"erase of an absent key", [](auto& m) { EXPECT_EQ(m.erase("k"), nullptr); }, std::nullopt},
      {"insert_or_assign inserts", [](auto& m) { m.insert_or_assign("k", std::make_shared<int>(4)); }, 4},
  };
  ShardedMap<std::string, int> m;
  for (const auto& s : steps) {
    s.act(m);
    auto v = m.get("k");
    EXPECT_EQ(v ? std::optional<int>(*v) : std::nullopt, s.value_after) << s.name;
    EXPECT_EQ(m.size(), s.value_after ? 1u : 0u) << s.name;
  }
}

TEST(ShardedMap, ConcurrentGetOrInsertHandsOutOneValuePerKey) {
  ShardedMap<int, int> m;
  std::vector<std::thread> threads;
  std::vector<std::vector<std::shared_ptr<int>>> seen(8);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int k = 0; k < 200; ++k) seen[t].push_back(m.get_or_insert(k, [] { return std::make_shared<int>(0); }));
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(m.size(), 200u);
  for (int t = 1; t < 8; ++t) EXPECT_EQ(seen[t], seen[0]);
  size_t visited = 0;
  m.for_each([&](int k, const std::shared_ptr<int>& v) {
    EXPECT_EQ(v, seen[0][k]);
    ++visited;
  });
  EXPECT_EQ(visited, 200u);
}

}  // namespace
}  // namespace tessarin
