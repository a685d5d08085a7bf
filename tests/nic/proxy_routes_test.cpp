#include "nic/proxy_routes.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "fakes.h"
#include "support/co_run.h"

namespace tessarin::nic {
namespace {

namespace ip = boost::asio::ip;
using test::FakeIfConfigurer;
using Calls = std::vector<std::string>;

Ipv4Cidr cidr(const char* text) { return ip::make_network_v4(text); }

TEST(ProxyRoutes, AddsOnceWithDefaultMetricAndRemovesOnlyInstalled) {
  FakeIfConfigurer cfg;
  ProxyRouteTable t(cfg, "tun0", {});
  t.apply({cidr("10.1.0.0/16")}, {});
  t.apply({cidr("10.1.0.0/16")}, {});          // already installed: no call
  t.apply({}, {cidr("10.2.0.0/16")});          // never installed: no call
  t.apply({}, {cidr("10.1.0.0/16")});
  EXPECT_EQ(cfg.calls, (Calls{"add_route 10.1.0.0/16 metric=default", "remove_route 10.1.0.0/16"}));
  EXPECT_TRUE(t.installed().empty());
}

TEST(ProxyRoutes, FailedAdditionIsNotRecordedAndIsRetried) {
  FakeIfConfigurer cfg;
  cfg.fail_add = {"10.1.0.0/16"};
  ProxyRouteTable t(cfg, "tun0", {});
  t.apply({cidr("10.1.0.0/16")}, {});
  EXPECT_TRUE(t.installed().empty());
  // The next change (of anything) tries the missing route again.
  cfg.fail_add.clear();
  t.apply({cidr("10.3.0.0/16")}, {});
  EXPECT_EQ(t.installed(), (CidrSet{cidr("10.1.0.0/16"), cidr("10.3.0.0/16")}));
  // Withdrawing a route that never got in makes no removal call.
  cfg.calls.clear();
  cfg.fail_add = {"10.4.0.0/16"};
  t.apply({cidr("10.4.0.0/16")}, {});
  t.apply({}, {cidr("10.4.0.0/16")});
  EXPECT_EQ(cfg.calls, (Calls{"add_route 10.4.0.0/16 metric=default"}));
}

TEST(ProxyRoutes, SyncMatchesTheWantedSet) {
  FakeIfConfigurer cfg;
  ProxyRouteTable t(cfg, "tun0", {});
  t.apply({cidr("10.1.0.0/16"), cidr("10.2.0.0/16")}, {});
  t.sync({cidr("10.2.0.0/16"), cidr("10.5.0.0/24")});
  EXPECT_EQ(t.installed(), (CidrSet{cidr("10.2.0.0/16"), cidr("10.5.0.0/24")}));
}

struct GuardCase {
  const char* name;
  const char* cidr;
  UnsafeRoute want;
};

class Guard : public ::testing::TestWithParam<GuardCase> {};

TEST_P(Guard, RefusesSubnetsThatTakeOverTheHost) {
  ProxyRouteGuard g{{cidr("192.168.1.0/24")}, {ip::make_address_v4("203.0.113.7")}, false, {}};
  EXPECT_EQ(check_route(cidr(GetParam().cidr), g), GetParam().want);
  g.allow_unsafe = true;
  EXPECT_EQ(check_route(cidr(GetParam().cidr), g), UnsafeRoute::None);
}

INSTANTIATE_TEST_SUITE_P(Cases, Guard,
                         ::testing::Values(GuardCase{"default", "0.0.0.0/0", UnsafeRoute::DefaultRoute},
                                           GuardCase{"covers_lan", "192.168.0.0/16", UnsafeRoute::ConnectedSubnet},
                                           GuardCase{"equals_lan", "192.168.1.0/24", UnsafeRoute::ConnectedSubnet},
                                           GuardCase{"inside_lan", "192.168.1.128/25", UnsafeRoute::ConnectedSubnet},
                                           GuardCase{"holds_peer", "203.0.113.0/24", UnsafeRoute::UnderlayPeer},
                                           GuardCase{"elsewhere", "10.8.0.0/16", UnsafeRoute::None}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ProxyRoutes, ConnectedSubnetsComeFromTheHostsOtherInterfaces) {
  auto v4 = [](const char* name, const char* a, const char* m, unsigned flags = 0) {
    return IfAddr{name, flags, ip::make_address(a), ip::make_address(m), std::nullopt};
  };
  const std::vector<IfAddr> list = {v4("lo", "127.0.0.1", "255.0.0.0", 0x8), v4("eth0", "192.168.1.10", "255.255.255.0"),
                                    v4("eth1", "192.168.1.11", "255.255.255.0"), v4("tun0", "10.0.5.20", "255.255.0.0"),
                                    v4("odd", "10.2.0.1", "255.0.255.0")};
  EXPECT_EQ(connected_subnets(list, "tun0"), (std::vector<Ipv4Cidr>{cidr("192.168.1.0/24")}));
}

TEST(ProxyRoutes, UnsafeSubnetsStayOutUntilAllowed) {
  FakeIfConfigurer cfg;
  ProxyRouteTable t(cfg, "tun0", ProxyRouteGuard{{cidr("192.168.1.0/24")}, {}, false, {}});
  t.apply({cidr("192.168.0.0/16"), cidr("10.8.0.0/16")}, {});
  EXPECT_EQ(t.installed(), (CidrSet{cidr("10.8.0.0/16")}));
  t.set_guard(ProxyRouteGuard{{cidr("192.168.1.0/24")}, {}, true, {}});
  t.apply({}, {});
  EXPECT_EQ(t.installed(), (CidrSet{cidr("10.8.0.0/16"), cidr("192.168.0.0/16")}));
}

// Peers and relays named by host name, and addresses the direct connector
// found, are known only by their live connections: a proxied subnet that
// covers one would pull the tunnel into the adapter.
TEST(ProxyRouteUpdater, LiveConnectionsKeepTheirAddressesOutOfTheAdapter) {
  boost::asio::io_context io;
  FakeIfConfigurer cfg;
  test::FakeMesh mesh;
  mesh.cidrs = {cidr("10.8.0.0/16"), cidr("10.9.0.0/16"), cidr("10.10.0.0/16")};
  std::vector<ip::address> live = {ip::make_address("::ffff:10.10.3.4")};  // a dual-stack socket's view
  ProxyRouteGuard guard;
  guard.live_underlay = [&] { return live; };
  ProxyRouteTable t(cfg, "tun0", guard);
  auto [bus, rx] = node::event_bus_channel();
  bool ended = false;
  boost::asio::co_spawn(io, run_proxy_cidrs_route_updater(std::move(rx), mesh, t),
                        [&](std::exception_ptr) { ended = true; });
  io.poll();
  EXPECT_EQ(t.installed(), (CidrSet{cidr("10.8.0.0/16"), cidr("10.9.0.0/16")}));

  // A relay given by host name is reached at 10.8.0.7: its route goes.
  live.push_back(ip::make_address("10.8.0.7"));
  node::publish_event(bus, node::event::PeerConnAdded{proto::RegisteredMessage::of(pb::common::Url{})});
  io.poll();
  EXPECT_EQ(t.installed(), (CidrSet{cidr("10.9.0.0/16")}));
  EXPECT_NE(std::find(cfg.calls.begin(), cfg.calls.end(), "remove_route 10.8.0.0/16"), cfg.calls.end());

  // Once those connections are gone the routes come back.
  live.clear();
  node::publish_event(bus, node::event::PeerConnRemoved{proto::RegisteredMessage::of(pb::common::Url{})});
  io.poll();
  EXPECT_EQ(t.installed(), (CidrSet{cidr("10.8.0.0/16"), cidr("10.9.0.0/16"), cidr("10.10.0.0/16")}));
  bus.close();
  io.poll();
  EXPECT_TRUE(ended);
}

TEST(ProxyRouteUpdater, InstallsAtStartFollowsEventsAndResyncsAfterLag) {
  boost::asio::io_context io;
  FakeIfConfigurer cfg;
  test::FakeMesh mesh;
  mesh.cidrs = {cidr("10.1.0.0/16")};
  ProxyRouteTable t(cfg, "tun0", {});
  auto [bus, rx] = node::event_bus_channel();
  bool ended = false;
  boost::asio::co_spawn(io, run_proxy_cidrs_route_updater(std::move(rx), mesh, t),
                        [&](std::exception_ptr) { ended = true; });
  io.poll();
  EXPECT_EQ(t.installed(), (CidrSet{cidr("10.1.0.0/16")}));

  node::publish_event(bus, node::event::ProxyCidrsUpdated{{cidr("10.2.0.0/16")}, {cidr("10.1.0.0/16")}});
  io.poll();
  EXPECT_EQ(t.installed(), (CidrSet{cidr("10.2.0.0/16")}));

  // Overrun the bus: the updater re-reads the whole wanted set.
  mesh.cidrs = {cidr("10.7.0.0/16")};
  for (size_t i = 0; i < node::kEventBusCapacity + 4; ++i) node::publish_event(bus, node::event::CredentialChanged{});
  io.poll();
  EXPECT_EQ(t.installed(), (CidrSet{cidr("10.7.0.0/16")}));
  EXPECT_FALSE(ended);
  bus.close();
  io.poll();
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace tessarin::nic
