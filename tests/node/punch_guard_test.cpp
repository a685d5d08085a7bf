// Where and how much a peer may make this node punch.
#include <gtest/gtest.h>

#include "node/punch_guard.h"

namespace tessarin::node {
namespace {

namespace ip = boost::asio::ip;
using namespace std::chrono_literals;

TEST(PunchGuard, OnlyPublicHostAddressesAreTargets) {
  struct Case {
    const char* addr;
    bool target;
  };
  for (const auto& c : std::vector<Case>{{"11.51.100.11", true},   {"8.8.8.8", true},
                                         {"192.0.2.1", false},     {"198.51.100.7", false},
                                         {"203.0.113.5", false},   {"198.18.0.1", false},
                                         {"198.19.255.255", false}, {"198.20.0.1", true},
                                         {"192.0.0.8", false},     {"192.88.99.1", false},
                                         {"10.0.0.1", false},      {"100.64.0.1", false},
                                         {"127.0.0.1", false},     {"224.0.0.1", false},
                                         {"255.255.255.255", false}, {"240.0.0.1", false},
                                         {"2001:db8::1", false},   {"3fff::1", false},
                                         {"2001::1", false},       {"2002::1", false},
                                         {"fe80::1", false},       {"fd00::1", false},
                                         {"::ffff:192.0.2.1", false}, {"::ffff:8.8.8.8", true},
                                         {"2a00:1450::1", true},   {"::1", false}})
    EXPECT_EQ(is_punch_target_address(ip::make_address(c.addr)), c.target) << c.addr;
}

TEST(PunchGuard, TargetsOnlyTheCallersOwnAddressesAndCountsWhy) {
  PunchGuard g;
  const std::vector<ip::address> mine{ip::make_address("11.51.100.11"), ip::make_address("198.51.100.7")};
  EXPECT_EQ(g.check_target(ip::make_address("11.51.100.11"), mine), std::nullopt);
  EXPECT_EQ(g.check_target(ip::make_address("::ffff:11.51.100.11"), mine), std::nullopt);
  EXPECT_EQ(g.check_target(ip::make_address("11.51.100.12"), mine), PunchRefusal::NotVouched);
  EXPECT_EQ(g.check_target(ip::make_address("198.51.100.7"), mine), PunchRefusal::SpecialRange);
  EXPECT_EQ(g.check_target(ip::make_address("11.51.100.11"), {}), PunchRefusal::NotVouched);
  EXPECT_EQ(g.refused(PunchRefusal::NotVouched), 2u);
  EXPECT_EQ(g.refused(PunchRefusal::SpecialRange), 1u);
}

TEST(PunchGuard, BudgetsPerCallerAndForTheNodeRenewEachMinute) {
  PunchGuard g({.caller_jobs = 3, .caller_datagrams = 100, .node_jobs = 4, .node_datagrams = 150});
  async::TimePoint t0{};
  EXPECT_EQ(g.admit(1, 60, t0), std::nullopt);
  EXPECT_EQ(g.admit(1, 50, t0), PunchRefusal::CallerDatagrams) << "a refused job charges nothing";
  EXPECT_EQ(g.admit(1, 40, t0), std::nullopt);
  EXPECT_EQ(g.admit(1, 0, t0), std::nullopt);
  EXPECT_EQ(g.admit(1, 0, t0 + 59s), PunchRefusal::CallerJobs);
  EXPECT_EQ(g.admit(2, 60, t0), PunchRefusal::NodeDatagrams);
  EXPECT_EQ(g.admit(2, 50, t0), std::nullopt);
  EXPECT_EQ(g.admit(3, 0, t0), PunchRefusal::NodeJobs);
  EXPECT_EQ(g.admit(1, 100, t0 + 60s), std::nullopt) << "a new minute";
  EXPECT_EQ(g.refused(PunchRefusal::CallerJobs), 1u);
  EXPECT_EQ(g.refused(PunchRefusal::NodeJobs), 1u);
}

// An unseen address's budget is shared by every caller and by its two
// spellings; a full table refuses a new address rather than forget an open
// window (which would hand it a fresh budget).
TEST(PunchGuard, UnseenTargetBudgetIsPerAddressWhoeverAsks) {
  PunchGuard g({.target_datagrams = 100, .max_targets = 2});
  async::TimePoint t0{};
  const auto a = ip::make_address("11.51.100.77"), a6 = ip::make_address("::ffff:11.51.100.77");
  const auto b = ip::make_address("11.51.100.78"), c = ip::make_address("11.51.100.79");
  const PunchAim sixty_a[] = {{a, 60}}, sixty_a6[] = {{a6, 60}}, forty_a[] = {{a, 40}};
  const PunchAim split[] = {{a, 30}, {b, 30}}, one_c[] = {{c, 1}}, one_b[] = {{b, 1}};
  EXPECT_EQ(g.admit(1, 60, t0, sixty_a), std::nullopt);
  EXPECT_EQ(g.admit(2, 60, t0, sixty_a6), PunchRefusal::TargetDatagrams) << "another caller, the same host";
  EXPECT_EQ(g.admit(3, 40, t0, forty_a), std::nullopt);
  EXPECT_EQ(g.admit(4, 60, t0, split), PunchRefusal::TargetDatagrams) << "all or nothing";
  EXPECT_EQ(g.admit(4, 1, t0, one_b), std::nullopt) << "the refused job charged b nothing";
  EXPECT_EQ(g.admit(5, 1, t0 + 1s, one_c), PunchRefusal::TargetDatagrams) << "the table is full of open windows";
  EXPECT_EQ(g.admit(5, 1, t0 + 60s, one_c), std::nullopt) << "ended windows give way";
  EXPECT_EQ(g.admit(6, 60, t0 + 60s, sixty_a), std::nullopt) << "a new minute for a";
  EXPECT_EQ(g.admit(7, 60, t0 + 61s), std::nullopt) << "seen addresses have no such budget";
  EXPECT_EQ(g.refused(PunchRefusal::TargetDatagrams), 3u);
}

TEST(PunchGuard, TracksABoundedNumberOfCallers) {
  PunchGuard g({.caller_jobs = 1, .max_callers = 2});
  async::TimePoint t0{};
  EXPECT_EQ(g.admit(1, 1, t0), std::nullopt);
  EXPECT_EQ(g.admit(2, 1, t0 + 1s), std::nullopt);
  EXPECT_EQ(g.admit(3, 1, t0 + 2s), std::nullopt);  // forgets caller 1, the oldest
  EXPECT_EQ(g.admit(2, 1, t0 + 3s), PunchRefusal::CallerJobs);
}

}  // namespace
}  // namespace tessarin::node
