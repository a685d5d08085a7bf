// The fetched latencies, installed as the route's cost calculator, decide
// the least-cost next hop.
#include <gtest/gtest.h>

#include "peer_center/global_map.h"
#include "route/route_net.h"

namespace tessarin::peer_center {
namespace {

using namespace std::chrono_literals;
using peers::NextHopPolicy;

struct RouteCostTest : route::test::RouteNet {
  std::shared_ptr<GlobalPeerMapState> state = std::make_shared<GlobalPeerMapState>(clock->now());

  void publish(std::map<std::uint32_t, std::map<std::uint32_t, std::int32_t>> links) {
    state->map.with([&](pb::peer_rpc::GlobalPeerMap& m) {
      m.map.clear();
      for (auto& [src, dsts] : links)
        for (auto [dst, ms] : dsts) m.map[src].direct_peers[dst].latency_ms = ms;
    });
    state->update_time.store(clock->now());
  }
};

TEST_F(RouteCostTest, LeastCostHopFollowsReportedLatency) {
  for (std::uint32_t id : {1, 2, 3}) add_node(id);
  link(1, 2);
  link(2, 3);
  link(1, 3);
  nodes.at(1).route->set_route_cost_fn(std::make_unique<PeerCenterCostCalculator>(state));
  ASSERT_TRUE(run_until_converged(30s));

  publish({{1, {{2, 5}, {3, 100}}}, {2, {{3, 5}}}});
  run_for(3s);
  EXPECT_EQ(hop(1, 3, NextHopPolicy::LeastCost), std::optional<std::uint32_t>(2));
  EXPECT_EQ(hop(1, 3, NextHopPolicy::LeastHop), std::optional<std::uint32_t>(3));

  // A hostile zero or negative latency is no cheaper than 1 ms.
  publish({{1, {{2, -1000}, {3, 1}}}, {2, {{3, -1000}}}});
  run_for(3s);
  EXPECT_EQ(hop(1, 3, NextHopPolicy::LeastCost), std::optional<std::uint32_t>(3));
}

}  // namespace
}  // namespace tessarin::peer_center
