// The center's state: the digest over the link set, answers by digest,
// expiry on the fake clock, caps, and reports keyed by their sender.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

#include "base/siphash.h"
#include "peer_center/server.h"
#include "rpc/util.h"

namespace tessarin::peer_center {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using pb::peer_rpc::GetGlobalPeerMapRequest;
using pb::peer_rpc::ReportPeersRequest;

struct Link {
  std::uint32_t src, dst;
  std::int32_t latency;
};

ReportPeersRequest report_of(std::uint32_t named, std::vector<std::pair<std::uint32_t, std::int32_t>> peers) {
  ReportPeersRequest r;
  r.my_peer_id = named;
  r.peer_infos.emplace();
  for (auto [dst, ms] : peers) r.peer_infos->direct_peers[dst].latency_ms = ms;
  return r;
}

struct ServerTest : ::testing::Test {
  asio::io_context io;
  std::shared_ptr<async::FakeClock> clock = std::make_shared<async::FakeClock>();

  // Lets the stopped clean-up tasks of the servers end.
  void TearDown() override { rpc::test::settle(io); }

  std::unique_ptr<PeerCenterServer> make(PeerCenterLimits limits = {}) {
    return std::make_unique<PeerCenterServer>(io.get_executor(), clock, limits);
  }
  // Each link reported on its own, in the given order.
  std::uint64_t digest_after(const std::vector<Link>& links) {
    auto s = make();
    for (const auto& l : links) s->report_peers(l.src, report_of(l.src, {{l.dst, l.latency}}));
    return s->snapshot().digest;
  }
  void advance(std::chrono::seconds d) {
    for (auto t = 0s; t < d; t += 1s) {
      clock->advance(1s);
      rpc::test::settle(io);
    }
  }
};

TEST_F(ServerTest, DigestDependsOnlyOnTheSetOfLinks) {
  std::vector<Link> links = {{1, 2, 10}, {2, 1, 12}, {3, 1, 40}, {1, 3, 41}, {7, 2, 5}};
  const auto sorted = digest_after(links);
  std::vector<Link> order = links;
  std::reverse(order.begin(), order.end());
  EXPECT_EQ(digest_after(order), sorted);
  std::rotate(order.begin(), order.begin() + 2, order.end());
  EXPECT_EQ(digest_after(order), sorted);

  // Latencies do not count; the link set does.
  auto changed = links;
  for (auto& l : changed) l.latency += 100;
  EXPECT_EQ(digest_after(changed), sorted);
  links.pop_back();
  EXPECT_NE(digest_after(links), sorted);

  // The records clients agree on: (src, dst) little-endian, ascending.
  const std::array<std::uint8_t, 16> zero_key{};
  const std::vector<std::uint8_t> wire = {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0};
  EXPECT_EQ(digest_after({{3, 1, 9}, {1, 2, 9}}), siphash13(zero_key, wire));
}

TEST_F(ServerTest, AReportThatLeavesNoLinkStillHasADigest) {
  auto s = make();
  s->report_peers(4, ReportPeersRequest{.my_peer_id = 4, .peer_infos = {}});
  const std::array<std::uint8_t, 16> zero_key{};
  EXPECT_EQ(s->snapshot().digest, siphash13(zero_key, {}));
  EXPECT_NE(s->snapshot().digest, 0u);
  EXPECT_EQ(s->snapshot().peer_report_time.count(4), 1u);
}

TEST_F(ServerTest, FetchAnswersByDigest) {
  auto s = make();
  // Before any report the stored digest is 0, and 0 still gets everything.
  auto first = s->get_global_peer_map({.digest = 0});
  EXPECT_TRUE(first.global_peer_map.empty());
  EXPECT_EQ(first.digest, std::optional<std::uint64_t>(0));

  s->report_peers(1, report_of(1, {{2, 10}, {3, 30}}));
  s->report_peers(2, report_of(2, {{1, 11}}));
  const auto current = s->snapshot().digest;
  struct Case {
    std::string name;
    std::uint64_t asked;
    bool whole;
  };
  for (const Case& c : std::vector<Case>{{"zero", 0, true}, {"current", current, false}, {"stale", current + 1, true}}) {
    SCOPED_TRACE(c.name);
    auto r = s->get_global_peer_map({.digest = c.asked});
    if (!c.whole) {
      EXPECT_TRUE(r.global_peer_map.empty());
      EXPECT_FALSE(r.digest);
      continue;
    }
    EXPECT_EQ(r.digest, std::optional(current));
    ASSERT_EQ(r.global_peer_map.size(), 2u);
    EXPECT_EQ(r.global_peer_map[1].direct_peers[3].latency_ms, 30);
    EXPECT_EQ(r.global_peer_map[2].direct_peers[1].latency_ms, 11);
  }
}

TEST_F(ServerTest, LinksExpireAfter180Seconds) {
  auto s = make();
  s->report_peers(1, report_of(1, {{2, 10}, {3, 30}}));
  advance(100s);
  // A later report refreshes only the links it carries; the empty report of
  // peer 2 leaves peer 1's links alone.
  s->report_peers(1, report_of(1, {{2, 12}}));
  s->report_peers(2, report_of(2, {}));
  const auto digest = s->snapshot().digest;

  advance(79s);  // 179 s after the first report
  EXPECT_EQ(s->snapshot().global_peer_map.size(), 2u);
  advance(11s);  // a clean-up pass 180 s or more after it
  auto d = s->snapshot();
  ASSERT_EQ(d.global_peer_map.size(), 1u);
  EXPECT_EQ(d.global_peer_map.begin()->first, (SrcDstPeerPair{1, 2}));
  EXPECT_EQ(d.peer_report_time.size(), 2u);
  EXPECT_EQ(d.digest, digest) << "removals show in the digest only after the next report";

  advance(100s);
  d = s->snapshot();
  EXPECT_TRUE(d.global_peer_map.empty());
  EXPECT_TRUE(d.peer_report_time.empty());
}

TEST_F(ServerTest, ReportsAreKeyedByTheirSender) {
  auto s = make();
  s->report_peers(5, report_of(/*named=*/9, {{1, 10}}));
  auto r = s->get_global_peer_map({});
  EXPECT_EQ(r.global_peer_map.count(9), 0u);
  ASSERT_EQ(r.global_peer_map.count(5), 1u);
  EXPECT_EQ(r.global_peer_map[5].direct_peers.count(1), 1u);
  EXPECT_EQ(s->snapshot().peer_report_time.count(9), 0u);
}

TEST_F(ServerTest, NewLinksAndReportersOverTheCapsAreDropped) {
  auto s = make({.max_links_per_reporter = 2, .max_links = 3, .max_reporters = 2});
  s->report_peers(1, report_of(1, {{10, 1}, {11, 1}, {12, 1}}));  // third over the reporter's cap
  s->report_peers(1, report_of(1, {{10, 7}, {11, 7}}));            // known links still refresh
  s->report_peers(2, report_of(2, {{10, 1}, {11, 1}}));            // second over the total
  s->report_peers(3, report_of(3, {{10, 1}}));                     // a third reporter
  const auto d = s->snapshot();
  EXPECT_EQ(d.global_peer_map.size(), 3u);
  EXPECT_EQ(d.global_peer_map.at({1, 10}).info.latency_ms, 7);
  EXPECT_EQ(d.global_peer_map.count({2, 11}), 0u);
  EXPECT_EQ(d.peer_report_time.count(3), 0u);
  EXPECT_EQ(d.refused_links, 2u);
  EXPECT_EQ(d.refused_reporters, 1u);
}

}  // namespace
}  // namespace tessarin::peer_center
