#include "base/stable_sort.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace tessarin {
namespace {

using Item = std::pair<int, std::string>;
bool by_key(const Item& a, const Item& b) { return a.first < b.first; }

TEST(StableSort, EqualKeysKeepTheirOrder) {
  struct Case {
    std::vector<Item> in;
    std::vector<Item> want;
  };
  const Case cases[] = {
      {{}, {}},
      {{{1, "a"}}, {{1, "a"}}},
      {{{2, "a"}, {1, "b"}, {2, "c"}, {1, "d"}, {0, "e"}}, {{0, "e"}, {1, "b"}, {1, "d"}, {2, "a"}, {2, "c"}}},
      {{{5, "a"}, {5, "b"}, {5, "c"}}, {{5, "a"}, {5, "b"}, {5, "c"}}},
      {{{3, "a"}, {2, "b"}, {1, "c"}}, {{1, "c"}, {2, "b"}, {3, "a"}}},
  };
  for (const auto& c : cases) {
    auto v = c.in;
    stable_sort(v.begin(), v.end(), by_key);
    EXPECT_EQ(v, c.want);
  }
}

TEST(StableSort, MovesElementsOnly) {
  std::vector<std::unique_ptr<int>> v;
  for (int k : {3, 1, 3, 2, 1}) v.push_back(std::make_unique<int>(k));
  const std::vector<int*> before{v[0].get(), v[1].get(), v[2].get(), v[3].get(), v[4].get()};
  stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return *a < *b; });
  const std::vector<int*> want{before[1], before[4], before[3], before[0], before[2]};
  for (size_t i = 0; i < v.size(); ++i) EXPECT_EQ(v[i].get(), want[i]) << i;
}

}  // namespace
}  // namespace tessarin
