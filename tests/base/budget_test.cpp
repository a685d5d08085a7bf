// The budget: what take() hands out and refuses, and that a share gives
// back exactly what it took, however it goes.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/budget.h"

namespace tessarin {
namespace {

using TestBudget = Budget<int>;
using Share = TestBudget::Share;

struct Case {
  const char* name;
  BudgetCaps caps;
  // Runs against the budget; what it leaves held counts in the checks.
  std::function<void(TestBudget&, std::vector<Share>&)> run;
  size_t used, used_key1, keys;
};

std::expected<Share, BudgetRefusal> take(TestBudget& b, std::optional<int> key, size_t n = 1) {
  return b.take(key, n);
}

const std::vector<Case> kCases = {
    {"take counts per key and in total", {.per_key = 4, .total = 8},
     [](TestBudget& b, std::vector<Share>& held) {
       auto s = take(b, 1, 3);
       ASSERT_TRUE(s);
       EXPECT_EQ(s->size(), 3u);
       held.push_back(std::move(*s));
       held.push_back(*take(b, 2));
     },
     4, 3, 2},
    {"refused at the per-key cap, other keys still served", {.per_key = 2, .total = 8},
     [](TestBudget& b, std::vector<Share>& held) {
       held.push_back(*take(b, 1));
       held.push_back(*take(b, 1));
       EXPECT_EQ(take(b, 1).error(), BudgetRefusal::PerKey);
       held.push_back(*take(b, 2));
     },
     3, 2, 2},
    {"a share larger than the per-key room is refused whole", {.per_key = 4, .total = 8},
     [](TestBudget& b, std::vector<Share>& held) {
       held.push_back(*take(b, 1, 3));
       EXPECT_EQ(take(b, 1, 2).error(), BudgetRefusal::PerKey);
     },
     3, 3, 1},
    {"refused at the total, which is checked first", {.per_key = 2, .total = 3},
     [](TestBudget& b, std::vector<Share>& held) {
       held.push_back(*take(b, 1, 2));
       held.push_back(*take(b, 2));
       EXPECT_EQ(take(b, 1).error(), BudgetRefusal::Total);
       EXPECT_EQ(take(b, 3).error(), BudgetRefusal::Total);
       EXPECT_EQ(take(b, std::nullopt).error(), BudgetRefusal::Total);
     },
     3, 2, 2},
    {"no key counts in the total only", {.per_key = 1, .total = 3},
     [](TestBudget& b, std::vector<Share>& held) {
       held.push_back(*take(b, std::nullopt, 2));
       held.push_back(*take(b, 1));
       EXPECT_EQ(take(b, std::nullopt, 2).error(), BudgetRefusal::Total);
     },
     3, 1, 1},
    {"a share gives back on destruction, and the key goes", {.per_key = 1, .total = 1},
     [](TestBudget& b, std::vector<Share>&) {
       {
         auto s = take(b, 1);
         ASSERT_TRUE(s);
         EXPECT_EQ(take(b, 2).error(), BudgetRefusal::Total);
       }
       auto again = take(b, 1);
       EXPECT_TRUE(again);
     },
     0, 0, 0},
    {"a moved share gives back once, from its new holder", {.per_key = 2, .total = 2},
     [](TestBudget& b, std::vector<Share>& held) {
       auto s = *take(b, 1);
       Share moved(std::move(s));
       EXPECT_EQ(s.size(), 0u);
       { Share gone(std::move(s)); }  // an emptied share gives nothing back
       EXPECT_EQ(b.used(), 1u);
       held.push_back(std::move(moved));
     },
     1, 1, 1},
    {"move assignment gives back what the target held", {.per_key = 4, .total = 4},
     [](TestBudget& b, std::vector<Share>& held) {
       auto a = *take(b, 1, 2);
       auto c = *take(b, 2, 1);
       a = std::move(c);
       EXPECT_EQ(b.used(1), 0u);
       EXPECT_EQ(a.size(), 1u);
       held.push_back(std::move(a));
     },
     1, 0, 1},
    {"try_take names every cap a take would pass", {.per_key = 1, .total = 2},
     [](TestBudget& b, std::vector<Share>& held) {
       held.push_back(*take(b, 1));
       auto key_only = b.try_take(1);
       EXPECT_TRUE(key_only.error().per_key);
       EXPECT_FALSE(key_only.error().total);
       held.push_back(*take(b, 2));
       auto both = b.try_take(1);
       EXPECT_TRUE(both.error().per_key && both.error().total);
       EXPECT_EQ(both.error().first(), BudgetRefusal::Total);
       EXPECT_FALSE(b.try_take(3).error().per_key);
     },
     2, 1, 2},
    {"a share grows within the caps", {.per_key = 4, .total = 8},
     [](TestBudget& b, std::vector<Share>& held) {
       auto s = *take(b, 1);
       EXPECT_TRUE(s.resize(3));
       EXPECT_EQ(s.size(), 3u);
       held.push_back(std::move(s));
     },
     3, 3, 1},
    {"growing past the key's cap is refused and changes nothing", {.per_key = 3, .total = 8},
     [](TestBudget& b, std::vector<Share>& held) {
       auto s = *take(b, 1, 2);
       EXPECT_EQ(s.resize(4).error(), BudgetRefusal::PerKey);
       EXPECT_EQ(s.size(), 2u);
       EXPECT_EQ(b.used(1), 2u);
       held.push_back(std::move(s));
     },
     2, 2, 1},
    {"growing past the total is refused, the total checked first", {.per_key = 2, .total = 3},
     [](TestBudget& b, std::vector<Share>& held) {
       held.push_back(*take(b, 2, 2));
       auto s = *take(b, 1);
       EXPECT_EQ(s.resize(3).error(), BudgetRefusal::Total);
       EXPECT_EQ(s.resize(2).error(), BudgetRefusal::Total);
       EXPECT_EQ(s.size(), 1u);
       held.push_back(std::move(s));
     },
     3, 1, 2},
    {"a share shrinks and gives back the difference", {.per_key = 4, .total = 4},
     [](TestBudget& b, std::vector<Share>& held) {
       auto s = *take(b, 1, 4);
       EXPECT_TRUE(s.resize(1));
       held.push_back(std::move(s));
       held.push_back(*take(b, 2, 3));
     },
     4, 1, 2},
    {"shrunk to nothing, the key goes; the share may grow again", {.per_key = 2, .total = 2},
     [](TestBudget& b, std::vector<Share>& held) {
       auto s = *take(b, 1, 2);
       EXPECT_TRUE(s.resize(0));
       EXPECT_EQ(b.used(), 0u);
       EXPECT_EQ(b.keys(), 0u);
       EXPECT_TRUE(s.resize(2));
       held.push_back(std::move(s));
     },
     2, 2, 1},
    {"a fair budget splits the total among its holders and one more", {.total = 12, .fair = true},
     [](TestBudget& b, std::vector<Share>& held) {
       held.push_back(*take(b, 1, 6));  // alone: half
       EXPECT_EQ(take(b, 1).error(), BudgetRefusal::Share);
       auto second = take(b, 2, 4);  // a third each
       ASSERT_TRUE(second);
       EXPECT_EQ(take(b, 2).error(), BudgetRefusal::Share);
       held.push_back(*take(b, 3, 2));  // what is left
       EXPECT_EQ(take(b, 3).error(), BudgetRefusal::Total);
       EXPECT_EQ(b.fair_share(1), 3u);
       second = std::unexpected(BudgetRefusal::Total);  // a holder goes: the shares grow back
       EXPECT_EQ(b.fair_share(3), 4u);
       held.push_back(*take(b, 3, 2));
       EXPECT_EQ(b.try_take(1).error().share, true);
     },
     10, 6, 2},
    {"a fair share is never below one", {.per_key = 8, .total = 2, .fair = true},
     [](TestBudget& b, std::vector<Share>& held) {
       held.push_back(*take(b, 1));
       EXPECT_EQ(take(b, 1).error(), BudgetRefusal::Share);
       held.push_back(*take(b, 2));
       EXPECT_EQ(take(b, 3).error(), BudgetRefusal::Total);
     },
     2, 1, 2},
    {"the key's own cap is named before its fair share", {.per_key = 1, .total = 8, .fair = true},
     [](TestBudget& b, std::vector<Share>& held) {
       held.push_back(*take(b, 1));
       EXPECT_EQ(take(b, 1, 5).error(), BudgetRefusal::PerKey);
     },
     1, 1, 1},
    {"a moved-from share cannot grow", {.per_key = 2, .total = 2},
     [](TestBudget& b, std::vector<Share>& held) {
       auto s = *take(b, 1);
       Share moved(std::move(s));
       EXPECT_TRUE(s.resize(0));
       EXPECT_DEATH((void)s.resize(1), "belongs to no budget");
       held.push_back(std::move(moved));
     },
     1, 1, 1},
};

TEST(Budget, Table) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TestBudget b(c.caps);
    std::vector<Share> held;
    c.run(b, held);
    EXPECT_EQ(b.used(), c.used);
    EXPECT_EQ(b.used(1), c.used_key1);
    EXPECT_EQ(b.keys(), c.keys);
    held.clear();
    EXPECT_EQ(b.used(), 0u);
    EXPECT_EQ(b.keys(), 0u);
  }
}

TEST(Budget, ShareOutlivesItsBudget) {
  std::optional<Share> s;
  {
    TestBudget b({.per_key = 1, .total = 1});
    s.emplace(*b.take(7));
  }
  EXPECT_EQ(s->size(), 1u);
  s.reset();  // gives back into the state it shares, not the gone budget
}

}  // namespace
}  // namespace tessarin
