#include "nic/public_ipv6.h"

#include <gtest/gtest.h>

#include "fakes.h"

namespace tessarin::nic {
namespace {

namespace ip = boost::asio::ip;
using test::FakeIfConfigurer;
using Calls = std::vector<std::string>;

Ipv6Cidr net6(const char* text) { return ip::make_network_v6(text); }

TEST(PublicIpv6Addr, LeaseChangesMoveAddressAndDefaultRoute) {
  const auto a = net6("2001:db8:1::1/64"), b = net6("2001:db8:1::2/64");
  struct Case {
    const char* name;
    std::optional<Ipv6Cidr> old_addr, new_addr;
    Calls want;
  } cases[] = {
      {"granted", std::nullopt, a, {"link up", "add_address 2001:db8:1::1/64", "add_route ::/0 metric=5"}},
      {"ended", a, std::nullopt, {"link up", "remove_route ::/0", "remove_address 2001:db8:1::1/64"}},
      {"moved",
       a,
       b,
       {"link up", "remove_route ::/0", "remove_address 2001:db8:1::1/64", "add_address 2001:db8:1::2/64",
        "add_route ::/0 metric=5"}},
      {"same again",
       a,
       a,
       {"link up", "remove_route ::/0", "remove_address 2001:db8:1::1/64", "add_address 2001:db8:1::1/64",
        "add_route ::/0 metric=5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeIfConfigurer cfg;
    apply_public_ipv6_addr_change(cfg, "tun0", c.old_addr, c.new_addr);
    EXPECT_EQ(cfg.calls, c.want);
  }
}

TEST(PublicIpv6Routes, TouchesOnlyWhatChangesAndRetriesFailedAdds) {
  FakeIfConfigurer cfg;
  PublicIpv6RouteTable t(cfg, "tun0");
  const auto x = net6("2001:db8:1::2/128"), y = net6("2001:db8:1::3/128"), z = net6("2001:db8:1::4/128");
  cfg.fail_add = {"2001:db8:1::3/128"};
  t.apply({x, y}, {});
  EXPECT_EQ(t.installed(), (Ipv6CidrSet{x}));

  // Installed ones are not added again, never-installed ones not removed; a
  // failed add is tried again when listed again.
  cfg.calls.clear();
  cfg.fail_add.clear();
  t.apply({x, y}, {z});
  EXPECT_EQ(cfg.calls, (Calls{"add_route 2001:db8:1::3/128 metric=default"}));
  EXPECT_EQ(t.installed(), (Ipv6CidrSet{x, y}));

  cfg.calls.clear();
  t.sync({y, z});
  EXPECT_EQ(cfg.calls, (Calls{"remove_route 2001:db8:1::2/128", "add_route 2001:db8:1::4/128 metric=default"}));
  EXPECT_EQ(t.installed(), (Ipv6CidrSet{y, z}));
}

// The updaters at start, on events, and after falling behind: stale events
// queued before the overrun must not undo the state read afresh.
TEST(PublicIpv6Updaters, FollowLeaseAndRoutesAndResyncAfterLag) {
  boost::asio::io_context io;
  FakeIfConfigurer cfg;
  test::FakeMesh mesh;
  const auto a = net6("2001:db8:1::1/64"), b = net6("2001:db8:1::7/64");
  const auto peer = net6("2001:db8:1::2/128"), other = net6("2001:db8:1::3/128");
  mesh.lease = a;
  mesh.lease_routes = {peer};
  PublicIpv6RouteTable table(cfg, "tun0");
  auto bus = node::EventBus(node::kEventBusCapacity);
  int ended = 0;
  boost::asio::co_spawn(io, run_public_ipv6_addr_updater(bus.subscribe(), mesh, cfg, "tun0"),
                        [&](std::exception_ptr) { ++ended; });
  boost::asio::co_spawn(io, run_public_ipv6_route_updater(bus.subscribe(), mesh, table),
                        [&](std::exception_ptr) { ++ended; });
  io.poll();
  EXPECT_EQ(cfg.calls, (Calls{"link up", "add_address 2001:db8:1::1/64", "add_route ::/0 metric=5",
                              "add_route 2001:db8:1::2/128 metric=default"}));

  cfg.calls.clear();
  node::publish_event(bus, node::event::PublicIpv6Changed{a, std::nullopt});
  node::publish_event(bus, node::event::PublicIpv6RoutesUpdated{{}, {peer}});
  io.poll();
  EXPECT_EQ(cfg.calls, (Calls{"link up", "remove_route ::/0", "remove_address 2001:db8:1::1/64",
                              "remove_route 2001:db8:1::2/128"}));
  EXPECT_TRUE(table.installed().empty());

  // Overrun: the lease is now `b` and only `other` is wanted. The events
  // still held after the overrun (a grant of `a`, a route to `peer`) predate
  // that state and must not be applied on top of it.
  cfg.calls.clear();
  mesh.lease = b;
  mesh.lease_routes = {other};
  node::publish_event(bus, node::event::PublicIpv6Changed{std::nullopt, a});
  node::publish_event(bus, node::event::PublicIpv6RoutesUpdated{{peer}, {}});
  for (size_t i = 0; i < node::kEventBusCapacity; ++i) node::publish_event(bus, node::event::CredentialChanged{});
  node::publish_event(bus, node::event::PublicIpv6Changed{std::nullopt, a});
  node::publish_event(bus, node::event::PublicIpv6RoutesUpdated{{peer}, {}});
  io.poll();
  EXPECT_EQ(cfg.calls, (Calls{"link up", "add_address 2001:db8:1::7/64", "add_route ::/0 metric=5",
                              "add_route 2001:db8:1::3/128 metric=default"}));
  EXPECT_EQ(table.installed(), (Ipv6CidrSet{other}));
  EXPECT_EQ(ended, 0);
  bus.close();
  io.poll();
  EXPECT_EQ(ended, 2);
}

}  // namespace
}  // namespace tessarin::nic
