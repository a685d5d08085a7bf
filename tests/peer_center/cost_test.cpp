// Local pieces of the peer center client: the center choice, a peer's report
// entry, the cost calculator over the fetched map, and the local service.
#include <gtest/gtest.h>

#include "node/ctx_fixture.h"
#include "peer_center/fake_host.h"
#include "peer_center/global_map.h"
#include "peer_center/instance.h"
#include "rpc/util.h"
#include "support/co_run.h"

namespace tessarin::peer_center {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct HostTest : node::testing::CtxFixture {
  std::shared_ptr<node::GlobalCtx> ctx = make_ctx();
  void TearDown() override {
    ctx->stop();
    rpc::test::settle(io);
  }
};

TEST_F(HostTest, CenterIsTheSmallestIdThatIsNotAPublicServer) {
  pb::common::PeerFeatureFlag server;
  server.is_public_server = true;
  pb::common::PeerFeatureFlag plain;
  struct Case {
    std::string name;
    std::vector<peers::RouteEntry> routes;
    std::optional<std::uint32_t> center;
  };
  const std::vector<Case> cases = {
      {"no routes", {}, std::nullopt},
      {"smaller peer", {test::route_entry(9), test::route_entry(3)}, 3},
      {"this node is smallest", {test::route_entry(9)}, 5},
      {"public server skipped", {test::route_entry(1, server), test::route_entry(4, plain)}, 4},
      {"only public servers", {test::route_entry(1, server)}, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeHost host(5, ctx);
    host.routes = c.routes;
    EXPECT_EQ(tessarin::test::poll_until_done(io, select_center_peer(host)),
              std::optional<std::optional<std::uint32_t>>(c.center));
  }
}

TEST(DirectPeerInfo, BestConnectionInWholeMillisecondsAtLeastOne) {
  auto conn = [](std::optional<std::uint32_t> us) {
    peers::PeerConnInfo c;
    if (us) c.stats = peers::PeerConnStats{.latency_us = *us};
    return c;
  };
  struct Case {
    std::string name;
    std::vector<peers::PeerConnInfo> conns;
    std::optional<std::int32_t> ms;
  };
  const std::vector<Case> cases = {
      {"sub-millisecond", {conn(400)}, 1},
      {"rounded down", {conn(25'999)}, 25},
      {"no samples yet", {conn(0)}, 1},
      {"fastest connection", {conn(90'000), conn(7'500), conn(std::nullopt)}, 7},
      {"largest", {conn(UINT32_MAX)}, 4'294'967},
      {"no statistics", {conn(std::nullopt)}, std::nullopt},
      {"no connection", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto info = direct_peer_info(c.conns);
    EXPECT_EQ(info ? std::optional(info->latency_ms) : std::nullopt, c.ms);
  }
}

struct CostTest : ::testing::Test {
  async::FakeClock clock;
  std::shared_ptr<GlobalPeerMapState> state = std::make_shared<GlobalPeerMapState>(clock.now());

  void publish(std::map<std::uint32_t, std::map<std::uint32_t, std::int32_t>> links) {
    state->map.with([&](pb::peer_rpc::GlobalPeerMap& m) {
      m.map.clear();
      for (auto& [src, dsts] : links)
        for (auto [dst, ms] : dsts) m.map[src].direct_peers[dst].latency_ms = ms;
    });
    clock.advance(1s);
    state->update_time.store(clock.now());
  }
};

TEST_F(CostTest, CostIsAReportedLatencyClamped) {
  PeerCenterCostCalculator calc(state);
  publish({{1, {{2, 30}, {3, -5}, {4, INT32_MAX}}}, {2, {{1, 35}}}, {5, {{1, 70}}}});
  calc.begin_update();
  struct Case {
    std::uint32_t from, to;
    std::int32_t cost;
  };
  for (const Case& c : std::vector<Case>{{1, 2, 30},      // from's own figure first
                                        {2, 1, 35},
                                        {1, 5, 70},      // only the other end reported it
                                        {1, 3, 1},       // negative
                                        {4, 1, 60'000},  // absurdly large
                                        {6, 7, 500}}) {  // nobody reported it
    EXPECT_EQ(calc.calculate_cost(c.from, c.to), c.cost) << c.from << "->" << c.to;
  }
  calc.end_update();
  EXPECT_EQ(calc.dump(), "All routes have cost 1");
}

TEST_F(CostTest, NeedsAnUpdateWhenTheMapMoved) {
  PeerCenterCostCalculator calc(state);
  EXPECT_TRUE(calc.need_update()) << "the first rebuild is always wanted";
  calc.begin_update();
  calc.end_update();
  EXPECT_FALSE(calc.need_update());

  // Costs come from the copy taken when the rebuild began.
  publish({{1, {{2, 30}}}});
  EXPECT_TRUE(calc.need_update());
  EXPECT_EQ(calc.calculate_cost(1, 2), 500);
  calc.begin_update();
  calc.end_update();
  EXPECT_FALSE(calc.need_update());
  EXPECT_EQ(calc.calculate_cost(1, 2), 30);
}

TEST_F(CostTest, LocalServiceAlwaysAnswersTheWholeMap) {
  publish({{1, {{2, 30}}}});
  state->digest.store(77);
  PeerCenterInstanceService svc(state);
  asio::io_context io;
  using Svc = pb::peer_rpc::PeerCenterRpc;
  auto got = tessarin::test::poll_until_done(io, svc.handle(Svc::GetGlobalPeerMap{}, {}, {.digest = 77}));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->digest, std::optional<std::uint64_t>(77));
  EXPECT_EQ((*got)->global_peer_map.at(1).direct_peers.at(2).latency_ms, 30);

  auto refused = tessarin::test::poll_until_done(io, svc.handle(Svc::ReportPeers{}, {}, {}));
  ASSERT_TRUE(refused && !*refused);
  auto* exec = refused->error().get_if<rpc::RpcError::ExecutionError>();
  ASSERT_TRUE(exec);
  EXPECT_EQ(exec->error.text(), "not implemented");
}

}  // namespace
}  // namespace tessarin::peer_center
