// The proxy CIDRs monitor against a fake route: which changes of the routed
// subnets it announces, and when it stops.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "node/ctx_fixture.h"
#include "peers/map/proxy_cidrs_monitor.h"
#include "support/co_run.h"

namespace tessarin::peers {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::ip::make_network_v4;

// Announces `cidrs`; `bump()` stands for any change of the route table.
class FakeRoute final : public RouteTrait {
 public:
  void bump() { updated += 1s; }

  std::optional<RoutePeerId> get_next_hop_with_policy(RoutePeerId, NextHopPolicy) const override { return {}; }
  std::optional<pb::peer_rpc::RoutePeerInfo> get_peer_info(RoutePeerId) const override { return {}; }
  std::optional<RoutePeerId> get_peer_id_by_ipv4(const asio::ip::address_v4&) const override { return {}; }
  std::optional<RoutePeerId> get_peer_id_by_ipv6(const asio::ip::address_v6&) const override { return {}; }
  PeerGroups get_peer_groups(RoutePeerId) const override { return std::make_shared<std::vector<std::string>>(); }
  std::vector<RouteEntry> list_routes() const override { return {}; }
  std::chrono::steady_clock::time_point last_update_time() const override { return updated; }
  Ipv4CidrSet list_proxy_cidrs() const override { return cidrs; }
  std::vector<RoutePeerId> get_foreign_network_owners(const std::string&,
                                                      const std::optional<std::vector<std::uint8_t>>&) const override {
    return {};
  }
  std::optional<RoutePeerId> get_foreign_network_my_peer_id(const std::string&, RoutePeerId) const override {
    return {};
  }
  std::string dump() const override { return {}; }

  Ipv4CidrSet cidrs;
  std::chrono::steady_clock::time_point updated{};
};

std::string texts(const std::vector<asio::ip::network_v4>& v) {
  std::string out;
  for (const auto& n : v) out += (out.empty() ? "" : " ") + n.to_string();
  return out;
}

struct MonitorTest : node::testing::CtxFixture {
  std::shared_ptr<FakeRoute> route = std::make_shared<FakeRoute>();
  std::shared_ptr<node::GlobalCtx> ctx = make_ctx();
  node::EventBusReceiver events = ctx->subscribe();

  // "+added / -removed" of each ProxyCidrsUpdated since the last call.
  std::vector<std::string> take_updates() {
    std::vector<std::string> out;
    while (auto e = events.try_recv()) {
      if (auto* u = std::get_if<node::event::ProxyCidrsUpdated>(&*e))
        out.push_back("+" + texts(u->added) + " / -" + texts(u->removed));
    }
    return out;
  }
  void TearDown() override {
    ctx->stop();
    for (int i = 0; i < 3; ++i) tessarin::test::drain(io);
  }
};

// One step of a scenario: change the route and/or configuration, check once,
// and the announcement expected (empty: none).
struct Step {
  std::vector<std::string> route_cidrs;
  bool bump = true;
  std::optional<std::vector<std::string>> config_routes;
  std::optional<std::string> portal;
  std::string expect;
};

struct Scenario {
  std::string name;
  std::vector<Step> steps;
};

TEST_F(MonitorTest, AnnouncesChangesOfTheRoutedSet) {
  const std::vector<Scenario> scenarios = {
      {"nothing to route never announces",
       {{{}, true, {}, {}, ""}, {{}, true, {}, {}, ""}}},
      {"first check announces all, unchanged set stays quiet",
       {{{"10.1.0.0/16", "192.168.7.0/24"}, true, {}, {}, "+10.1.0.0/16 192.168.7.0/24 / -"},
        {{"10.1.0.0/16", "192.168.7.0/24"}, true, {}, {}, ""}}},
      {"a vanished subnet is announced as removed",
       {{{"10.1.0.0/16", "10.2.0.0/16"}, true, {}, {}, "+10.1.0.0/16 10.2.0.0/16 / -"},
        {{"10.2.0.0/16"}, true, {}, {}, "+ / -10.1.0.0/16"}}},
      {"without a route change the set is not read again",
       {{{"10.1.0.0/16"}, true, {}, {}, "+10.1.0.0/16 / -"}, {{"10.9.0.0/16"}, false, {}, {}, ""}}},
      {"a change of the configured routes alone is announced",
       {{{"10.1.0.0/16"}, true, {}, {}, "+10.1.0.0/16 / -"},
        {{"10.1.0.0/16"}, false, std::vector<std::string>{"172.16.0.0/12"}, {}, "+172.16.0.0/12 / -10.1.0.0/16"},
        {{"10.1.0.0/16"}, false, std::vector<std::string>{"172.16.0.0/12"}, {}, ""}}},
      {"same address, different prefix lengths are distinct, shorter first",
       {{{"10.0.0.0/16", "10.0.0.0/8"}, true, {}, {}, "+10.0.0.0/8 10.0.0.0/16 / -"}}},
      {"configured routes replace the proxied subnets and the portal",
       {{{"10.1.0.0/16"}, true, std::vector<std::string>{"172.16.0.0/12", "172.16.0.0/12"}, "10.14.14.0/24",
         "+172.16.0.0/12 / -"},
        {{"10.2.0.0/16"}, true, std::vector<std::string>{"172.16.0.0/12"}, {}, ""}}},
      {"the VPN portal's client range is routed",
       {{{"10.1.0.0/16"}, true, {}, "10.14.14.0/24", "+10.1.0.0/16 10.14.14.0/24 / -"}}},
  };
  for (const auto& sc : scenarios) {
    SCOPED_TRACE(sc.name);
    route = std::make_shared<FakeRoute>();
    ProxyCidrsMonitor monitor(route, ctx);
    take_updates();
    for (const auto& step : sc.steps) {
      route->cidrs.clear();
      for (const auto& c : step.route_cidrs) route->cidrs.insert(make_network_v4(c));
      if (step.bump) route->bump();
      std::optional<std::vector<asio::ip::network_v4>> cfg;
      if (step.config_routes) {
        cfg.emplace();
        for (const auto& c : *step.config_routes) cfg->push_back(make_network_v4(c));
      }
      ctx->config().set_routes(cfg);
      std::optional<config::VpnPortalConfig> portal;
      if (step.portal) portal = config::VpnPortalConfig{make_network_v4(*step.portal), {}};
      ctx->config().set_vpn_portal_config(portal);

      ASSERT_TRUE(monitor.check());
      const auto got = take_updates();
      EXPECT_EQ(got, step.expect.empty() ? std::vector<std::string>{} : std::vector<std::string>{step.expect});
    }
  }
}

TEST_F(MonitorTest, CollectDiffsAgainstAGivenSet) {
  route->cidrs = {make_network_v4("10.1.0.0/16"), make_network_v4("10.3.0.0/16")};
  const Ipv4CidrSet applied = {make_network_v4("10.2.0.0/16"), make_network_v4("10.3.0.0/16")};
  const auto change = ProxyCidrsMonitor::collect(*route, ctx->config(), applied);
  EXPECT_EQ(texts(change.added), "10.1.0.0/16");
  EXPECT_EQ(texts(change.removed), "10.2.0.0/16");
  EXPECT_EQ(change.cidrs, route->cidrs);
}

TEST_F(MonitorTest, RunChecksEverySecondAndStopsWhenTheRouteGoes) {
  route->cidrs = {make_network_v4("10.1.0.0/16")};
  auto done = std::make_shared<bool>(false);
  asio::co_spawn(io, ProxyCidrsMonitor::run(ProxyCidrsMonitor(route, ctx)), [done](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
    *done = true;
  });
  io.poll();
  clock->advance(999ms);
  io.poll();
  EXPECT_TRUE(take_updates().empty());
  clock->advance(1ms);
  io.poll();
  EXPECT_EQ(take_updates(), std::vector<std::string>{"+10.1.0.0/16 / -"});

  route.reset();
  clock->advance(1s);
  io.poll();
  EXPECT_TRUE(*done);
}

}  // namespace
}  // namespace tessarin::peers
