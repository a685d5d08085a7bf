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
