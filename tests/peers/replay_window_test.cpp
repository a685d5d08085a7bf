#include "peers/core/replay_window.h"

#include <gtest/gtest.h>

namespace tessarin::peers {
namespace {

struct Step {
  uint64_t counter;
  bool accepted;
};
struct ReplayCase {
  const char* name;
  std::vector<Step> steps;
};

class ReplayWindowCases : public ::testing::TestWithParam<ReplayCase> {};

TEST_P(ReplayWindowCases, AcceptsOnlyNewCountersInsideTheWindow) {
  ReplayWindow w;
  for (size_t i = 0; i < GetParam().steps.size(); ++i) {
    auto [c, accepted] = GetParam().steps[i];
    EXPECT_EQ(w.check(c), accepted) << GetParam().name << " step " << i << " counter " << c;
    if (w.check(c)) w.mark(c);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReplayWindowCases,
    ::testing::Values(
        ReplayCase{"first_and_duplicate", {{0, true}, {0, false}, {1, true}, {1, false}}},
        ReplayCase{"out_of_order_inside", {{5, true}, {3, true}, {4, true}, {3, false}, {5, false}}},
        ReplayCase{"oldest_edge", {{1023, true}, {0, true}, {0, false}}},
        ReplayCase{"just_outside", {{1024, true}, {0, false}, {1, true}}},
        ReplayCase{"big_jump_clears", {{3, true}, {100000, true}, {3, false}, {99000, true},
                                       {98977, true}, {98976, false}}},
        ReplayCase{"reused_positions_cleared", {{0, true}, {1, true}, {2, true}, {1026, true},
                                                {1024, true}, {1025, true}, {1026, false},
                                                {2, false}}},
        ReplayCase{"max_counter_refused", {{UINT64_MAX, false}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tessarin::peers
