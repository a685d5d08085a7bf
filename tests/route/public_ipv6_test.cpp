// The public IPv6 lease client against a provider that grants leases, the
// step it plans from its state, and the provider's reconcile on a platform
// that cannot provide.
#include <gtest/gtest.h>

#include "proto/convert.h"
#include "route/ipv6_lease_server.h"
#include "route/lease_provider.h"
#include "route_net.h"
#include "rpc/stub.h"

namespace tessarin::route::test {

namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address_v6;
using boost::asio::ip::make_network_v6;

TEST(PlanLeaseStep, FollowsProviderAndLeaseLife) {
  const Ipv6Lease lease{.provider = 2, .addr = make_network_v6("2001:db8::5/64"), .obtained_unix = 100,
                        .valid_until_unix = 160};
  struct Case {
    const char* name;
    LeaseStepInput in;
    LeaseStep want;
  } cases[] = {
      {"off_without_lease", {.enabled = false, .provider = 2}, LeaseStep::Idle},
      {"off_with_lease", {.enabled = false, .provider = 2, .lease = lease, .now_unix = 110}, LeaseStep::Drop},
      {"no_provider_with_lease", {.enabled = true, .lease = lease, .now_unix = 110}, LeaseStep::Drop},
      {"no_provider_no_lease", {.enabled = true}, LeaseStep::Idle},
      {"first_lease", {.enabled = true, .provider = 2, .now_unix = 100}, LeaseStep::Acquire},
      {"fresh_lease", {.enabled = true, .provider = 2, .lease = lease, .now_unix = 129}, LeaseStep::Idle},
      {"half_life", {.enabled = true, .provider = 2, .lease = lease, .now_unix = 130}, LeaseStep::Renew},
      {"other_provider", {.enabled = true, .provider = 3, .lease = lease, .now_unix = 110}, LeaseStep::Switch},
      {"waiting_after_refusal", {.enabled = true, .provider = 2, .retry_at_unix = 130, .now_unix = 129}, LeaseStep::Idle},
      {"retry_due", {.enabled = true, .provider = 2, .retry_at_unix = 130, .now_unix = 130}, LeaseStep::Acquire},
  };
  for (const auto& c : cases) EXPECT_EQ(plan_lease_step(c.in), c.want) << c.name;
}

class PublicIpv6 : public RouteNet {
 protected:
  // Node 2 provides; nodes 1 and 3 (on either side) lease.
  void SetUp() override {
    add_node(1, "ipv6_public_addr_auto = true\n");
    auto& p = add_node(2);
    add_node(3, "ipv6_public_addr_auto = true\n");
    provider->clock = clock;
    p.rpc->rpc_registry()->unregister(ipv6_lease_service_key("default"));
    p.rpc->rpc_registry()->register_service(
        rpc::make_service_server<fake::Lease>(std::make_shared<fake::ProviderImpl>(fake::ProviderImpl{provider})),
        "default");
    p.ctx->set_ipv6_public_addr_provider_feature(true);
    p.ctx->set_ipv6_public_addr_prefix(make_network_v6("2001:db8:1::/64"));
    link(1, 2);
    link(2, 3);
    events = nodes.at(1).ctx->subscribe();
  }

  // The PublicIpv6 events node 1 issued since the last call.
  std::vector<node::GlobalCtxEvent> node1_events() {
    std::vector<node::GlobalCtxEvent> out;
    while (auto e = events->try_recv())
      if (std::holds_alternative<node::event::PublicIpv6Changed>(*e) ||
          std::holds_alternative<node::event::PublicIpv6RoutesUpdated>(*e))
        out.push_back(*e);
    return out;
  }

  std::shared_ptr<fake::Provider> provider = std::make_shared<fake::Provider>();
  std::optional<node::EventBusReceiver> events;
};

TEST_F(PublicIpv6, LeasesRenewsRoutesPeersAndDropsOnRefusal) {
  ASSERT_TRUE(run_until_converged(30s));
  run_for(11s, 500ms);  // two lease passes after the records spread

  auto& r1 = *nodes.at(1).route;
  const auto addr1 = make_network_v6("2001:db8:1::1/64"), addr3 = make_network_v6("2001:db8:1::2/64");
  EXPECT_EQ(provider->acquired, 2);
  ASSERT_EQ(r1.get_my_public_ipv6_addr(), addr1);
  EXPECT_EQ(nodes.at(3).route->get_my_public_ipv6_addr(), addr3);
  EXPECT_EQ(r1.get_public_ipv6_provider_peer_id(), 2u);
  EXPECT_EQ(nodes.at(1).ctx->get_public_ipv6_addr(), addr1);
  EXPECT_FALSE(nodes.at(2).route->get_my_public_ipv6_addr());  // not asking: auto is off there

  // Each leasing node routes the other's lease, once the records carry them.
  run_for(3s, 500ms);
  const std::set<boost::asio::ip::address_v6> want1{addr3.address()};
  EXPECT_EQ(r1.get_public_ipv6_routes(), want1);
  EXPECT_EQ(nodes.at(1).ctx->get_public_ipv6_routes(), want1);
  auto seen = node1_events();
  ASSERT_GE(seen.size(), 2u);
  const auto* changed = std::get_if<node::event::PublicIpv6Changed>(&seen.front());
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->old_addr, std::nullopt);
  EXPECT_EQ(changed->new_addr, addr1);
  const auto* routes = std::get_if<node::event::PublicIpv6RoutesUpdated>(&seen.back());
  ASSERT_TRUE(routes);
  EXPECT_EQ(routes->added, std::vector<node::Ipv6Inet>{make_network_v6("2001:db8:1::2/128")});
  EXPECT_TRUE(routes->removed.empty());
  const auto rec1 = nodes.at(3).route->get_peer_info(1);
  ASSERT_TRUE(rec1 && rec1->ipv6_public_addr_lease);
  EXPECT_EQ(proto::ipv6_inet_from_pb(*rec1->ipv6_public_addr_lease), addr1);

  // Past half its life the lease is renewed, not acquired again.
  run_for(30s, 500ms);
  EXPECT_GE(provider->renewed, 2);
  EXPECT_EQ(provider->acquired, 2);
  EXPECT_EQ(r1.get_my_public_ipv6_addr(), addr1);

  // A refusal drops the lease (and with it the routes); the next try waits 30 s.
  provider->refuse = true;
  run_for(31s, 500ms);
  EXPECT_FALSE(r1.get_my_public_ipv6_addr());
  EXPECT_FALSE(nodes.at(1).ctx->get_public_ipv6_addr());
  EXPECT_TRUE(r1.get_public_ipv6_routes().empty());
  bool dropped = false;
  for (const auto& e : node1_events())
    if (auto* c = std::get_if<node::event::PublicIpv6Changed>(&e); c && c->old_addr == addr1 && !c->new_addr)
      dropped = true;
  EXPECT_TRUE(dropped);
  const int calls = provider->acquired + provider->renewed;
  run_for(20s, 500ms);
  EXPECT_LE(provider->acquired + provider->renewed, calls + 2);  // one per node per 30 s at most

  provider->refuse = false;
  run_for(31s, 500ms);
  EXPECT_EQ(r1.get_my_public_ipv6_addr(), addr1);
}

TEST_F(PublicIpv6, LeaseGoesWhenNoProviderIsLeft) {
  ASSERT_TRUE(run_until_converged(30s));
  run_for(11s, 500ms);
  ASSERT_TRUE(nodes.at(1).route->get_my_public_ipv6_addr());
  nodes.at(2).ctx->set_ipv6_public_addr_provider_feature(false);
  run_for(10s, 500ms);
  EXPECT_FALSE(nodes.at(1).route->get_my_public_ipv6_addr());
  EXPECT_FALSE(nodes.at(1).route->get_public_ipv6_provider_peer_id());
  EXPECT_FALSE(nodes.at(1).ctx->get_public_ipv6_addr());
}

TEST_F(RouteNet, ProviderReconcileClearsWhatThisPlatformCannotProvide) {
  auto& n = add_node(1);
  n.ctx->set_ipv6_public_addr_provider_feature(true);
  n.ctx->set_ipv6_public_addr_prefix(make_network_v6("2001:db8:9::/64"));
  run_for(2s);
  auto before = n.route->get_peer_info(1);
  ASSERT_TRUE(before && before->ipv6_public_addr_prefix);

  auto changed = rpc::test::drive(io, n.route->ipv6_provider().reconcile());
  ASSERT_TRUE(changed);
  EXPECT_TRUE(*changed);
  EXPECT_FALSE(n.ctx->get_ipv6_public_addr_prefix());
  EXPECT_FALSE(n.ctx->get_feature_flags().ipv6_public_addr_provider);
  auto after = n.route->get_peer_info(1);
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->ipv6_public_addr_prefix);  // re-announced at once
  EXPECT_GT(after->version, before->version);
  EXPECT_EQ(rpc::test::drive(io, n.route->ipv6_provider().reconcile()), false);

  // The loop reconciles after each configuration patch.
  n.route->ipv6_provider().start();
  rpc::test::settle(io);
  n.ctx->set_ipv6_public_addr_provider_feature(true);
  n.ctx->issue_event(node::event::ConfigPatched{proto::RegisteredMessage::of(pb::common::Void{})});
  rpc::test::settle(io);
  EXPECT_FALSE(n.ctx->get_feature_flags().ipv6_public_addr_provider);
}

}  // namespace
}  // namespace tessarin::route::test
