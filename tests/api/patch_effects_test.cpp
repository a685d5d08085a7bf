// Configuration patches on a node with a peer, each judged by what the nodes
// then do: where the data path sends a packet, what reaches a host, which
// routes a node installs, what its peer learns about it, whom it dials.
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "async/wall_clock.h"
#include "proto/convert.h"
#include "route/ipv6_lease_server.h"
#include "route/lease_provider.h"
#include "rpc/stub.h"
#include "two_nodes.h"

namespace tessarin::api {
namespace {

using testing::kUdp;
using testing::probe;
using Json = nlohmann::ordered_json;

uint32_t addr_of(std::string_view ip) { return asio::ip::make_address_v4(ip).to_uint(); }

Json ipv4_inet(std::string_view ip, uint32_t length) {
  return {{"address", {{"addr", addr_of(ip)}}}, {"network_length", length}};
}

Json ipv6_inet(std::string_view ip, uint32_t length) {
  const auto b = asio::ip::make_address_v6(ip).to_bytes();
  auto part = [&](int i) { return load_u32_be(b.data() + 4 * i); };
  return {{"address", {{"part1", part(0)}, {"part2", part(1)}, {"part3", part(2)}, {"part4", part(3)}}},
          {"network_length", length}};
}

// An IPv6 UDP datagram from `src`:`sport` to `dst`:`dport`.
std::vector<uint8_t> probe6(uint16_t dport, uint16_t sport, std::string_view src, std::string_view dst) {
  std::vector<uint8_t> p(40 + 8 + 4, 0);
  p[0] = 0x60;
  store_u16_be(p.data() + 4, 12);
  p[6] = kUdp;
  p[7] = 64;
  const auto s = asio::ip::make_address_v6(src).to_bytes(), d = asio::ip::make_address_v6(dst).to_bytes();
  std::copy(s.begin(), s.end(), p.begin() + 8);
  std::copy(d.begin(), d.end(), p.begin() + 24);
  store_u16_be(p.data() + 40, sport);
  store_u16_be(p.data() + 42, dport);
  store_u16_be(p.data() + 44, 12);
  return p;
}

// "guarded" may carry traffic out of the virtual network.
struct PatchEffects : testing::TwoNodes {
  // The host forwards what the node passes on (no subnet proxy): these cases
  // follow the patched routes to the node's adapter.
  PatchEffects() { guarded_extra = "[flags]\nenable_exit_node = true\nproxy_forward_by_system = true\n"; }

  // Patches `n` through the call by name; `fields` are set over a patch
  // whose lists are all empty.
  void patch(testing::Node& n, const Json& fields) {
    Json p = Json::parse(
        R"({"port_forwards":[],"proxy_networks":[],"routes":[],"exit_nodes":[],"mapped_listeners":[],"connectors":[]})");
    p.update(fields);
    ASSERT_EQ(call(n, "patch_config", Json{{"patch", p}}.dump()), "{}");
  }

  // Steps the clock until `done` holds (at most a simulated minute).
  template <class F>
  bool settle_until(F done) {
    for (int i = 0; i < 600 && !done(); ++i) step();
    return done();
  }

  // Whether "other" routes `ip` to "guarded".
  bool routes_to_guarded(const asio::ip::address_v4& ip) {
    return other.inst->route()->get_peer_id_by_ipv4(ip) == guarded.inst->my_peer_id();
  }

  bool has_call(const testing::Node& n, std::string_view prefix) {
    const auto& calls = n.if_config->calls;
    return std::any_of(calls.begin(), calls.end(), [&](const std::string& c) { return c.starts_with(prefix); });
  }
};

// An exit node added at run time carries the node's traffic for outside
// addresses, and the answers come back; once removed, it carries none.
TEST_F(PatchEffects, ExitNodeCarriesTrafficOutOfTheNetwork) {
  const auto out = probe(kUdp, 53, 40000, "10.144.0.2", "8.8.8.8");
  const auto answer = probe(kUdp, 40000, 53, "8.8.8.8", "10.144.0.2");
  EXPECT_FALSE(arrives(out));
  EXPECT_FALSE(arrives(answer, guarded, other));

  const Json exit_node = {{"ip", {{"Ipv4", {{"addr", addr_of("10.144.0.1")}}}}}};
  ASSERT_NO_FATAL_FAILURE(patch(other, {{"exit_nodes", {{{"action", 0}, {"node", exit_node}}}}}));
  EXPECT_TRUE(arrives(out));
  EXPECT_TRUE(arrives(answer, guarded, other));

  ASSERT_NO_FATAL_FAILURE(patch(other, {{"exit_nodes", {{{"action", 1}, {"node", exit_node}}}}}));
  EXPECT_FALSE(arrives(out));
  EXPECT_FALSE(arrives(answer, guarded, other));
}

// Configured routes go into the node's adapter without waiting for a route
// change among the peers.
TEST_F(PatchEffects, RoutesReachTheAdapter) {
  ASSERT_NO_FATAL_FAILURE(patch(other, {{"routes", {{{"action", 0}, {"cidr", ipv4_inet("10.200.0.0", 16)}}}}}));
  EXPECT_TRUE(settle_until([&] { return has_call(other, "add_route 10.200.0.0/16"); }));

  ASSERT_NO_FATAL_FAILURE(patch(other, {{"routes", {{{"action", 1}, {"cidr", ipv4_inet("10.200.0.0", 16)}}}}}));
  EXPECT_TRUE(settle_until([&] { return has_call(other, "remove_route 10.200.0.0/16"); }));
}

// A subnet the node starts proxying is routed to it by its peer, and the
// peer's traffic into it reaches the node's host.
TEST_F(PatchEffects, ProxiedSubnetTakesThePeersTraffic) {
  const auto into = probe(kUdp, 161, 40001, "10.144.0.2", "192.168.77.5");
  EXPECT_FALSE(arrives(into));

  const Json subnet = {{"action", 0}, {"cidr", ipv4_inet("192.168.77.0", 24)}, {"mapped_cidr", nullptr}};
  ASSERT_NO_FATAL_FAILURE(patch(guarded, {{"proxy_networks", {subnet}}}));
  const auto host = asio::ip::make_address_v4("192.168.77.5");
  EXPECT_TRUE(settle_until([&] { return routes_to_guarded(host); }));
  EXPECT_TRUE(settle_until([&] { return has_call(other, "add_route 192.168.77.0/24"); }));
  EXPECT_TRUE(arrives(into));
}

// A new virtual address moves the node's adapter and is where the peer
// reaches the node from then on.
TEST_F(PatchEffects, NewAddressIsWhereThePeerReachesTheNode) {
  const auto to_new = probe(kUdp, 7, 40002, "10.144.0.2", "10.144.0.9");
  EXPECT_FALSE(arrives(to_new));
  EXPECT_EQ(guarded.if_config->ipv4_addresses, (std::vector<std::string>{"10.144.0.1/24"}));

  ASSERT_NO_FATAL_FAILURE(patch(guarded, {{"ipv4", ipv4_inet("10.144.0.9", 24)}}));
  EXPECT_EQ(guarded.if_config->ipv4_addresses, (std::vector<std::string>{"10.144.0.1/24", "10.144.0.9/24"}));
  const auto fresh = asio::ip::make_address_v4("10.144.0.9");
  EXPECT_TRUE(settle_until([&] { return routes_to_guarded(fresh); }));
  EXPECT_TRUE(arrives(to_new));
  // The rebuilt adapter carries the host's traffic too.
  EXPECT_TRUE(arrives(probe(kUdp, 40002, 7, "10.144.0.9", "10.144.0.2"), guarded, other));
}

// The peer learns the new hostname through route sync.
TEST_F(PatchEffects, PeerLearnsTheNewHostname) {
  ASSERT_NO_FATAL_FAILURE(patch(guarded, {{"hostname", "renamed"}}));
  auto peer_sees = [&] {
    const auto routes = Json::parse(call(other, "list_route"))["routes"];
    return routes.size() == 1 && routes[0]["hostname"] == "renamed";
  };
  EXPECT_TRUE(settle_until(peer_sees));
}

// A connector added at run time is dialled: the node gets a connection of
// its own making to the peer.
TEST_F(PatchEffects, AddedConnectorIsDialled) {
  auto dialled = [&] {
    for (const auto& peer : Json::parse(call(guarded, "list_peer"))["peer_infos"]) {
      for (const auto& conn : peer["conns"]) {
        if (conn["is_client"] == true && !conn["is_closed"].get<bool>()) return true;
      }
    }
    return false;
  };
  EXPECT_FALSE(dialled());
  const std::string url = "ring://" + tunnel::ring_id_text(other.inst->id());
  ASSERT_NO_FATAL_FAILURE(patch(guarded, {{"connectors", {{{"action", 0}, {"url", {{"url", url}}}}}}}));
  EXPECT_TRUE(settle_until(dialled));
}

// Mapped listeners are what the node tells a peer that asks where it can be
// dialled (the direct connector's question), next to its own listeners.
TEST_F(PatchEffects, MappedListenersAreWhatPeersAreTold) {
  auto told = [&] {
    rpc::ServiceClient<pb::peer_rpc::DirectConnectorRpc> client(
        other.inst->peer_manager()->rpc_manager().stub(guarded.inst->my_peer_id(), "fleet"));
    auto r = test::run_until_done(
        io, client.call<pb::peer_rpc::DirectConnectorRpc::GetIpList>({}, pb::peer_rpc::GetIpListRequest{}));
    std::vector<std::string> urls;
    EXPECT_TRUE(r.has_value());
    if (r) {
      for (const auto& u : r->listeners) urls.push_back(u.url);
    }
    return urls;
  };
  const std::string mapped = "tcp://198.51.100.7:11010";
  auto mentions = [&](const std::vector<std::string>& urls) {
    return std::find(urls.begin(), urls.end(), mapped) != urls.end();
  };
  const auto before = told();
  ASSERT_FALSE(before.empty());  // its ring listener
  EXPECT_FALSE(mentions(before));

  ASSERT_NO_FATAL_FAILURE(patch(guarded, {{"mapped_listeners", {{{"action", 0}, {"url", {{"url", mapped}}}}}}}));
  const auto after = told();
  EXPECT_TRUE(mentions(after));
  EXPECT_EQ(after.size(), before.size() + 1);

  ASSERT_NO_FATAL_FAILURE(patch(guarded, {{"mapped_listeners", {{{"action", 1}, {"url", {{"url", mapped}}}}}}}));
  EXPECT_EQ(told(), before);
}

// A new IPv6 address moves the node's adapter and is where the peer reaches
// the node over IPv6 from then on.
TEST_F(PatchEffects, Ipv6AddressIsWhereThePeerReachesTheNode) {
  ASSERT_NO_FATAL_FAILURE(patch(other, {{"ipv6", ipv6_inet("fd00:144::2", 64)}}));
  const auto to_guarded = probe6(7, 40003, "fd00:144::2", "fd00:144::1");
  EXPECT_FALSE(arrives(to_guarded));

  ASSERT_NO_FATAL_FAILURE(patch(guarded, {{"ipv6", ipv6_inet("fd00:144::1", 64)}}));
  EXPECT_TRUE(has_call(guarded, "add_address fd00:144::1/64"));
  const auto addr = asio::ip::make_address_v6("fd00:144::1");
  EXPECT_TRUE(settle_until([&] { return other.inst->route()->get_peer_id_by_ipv6(addr) == guarded.inst->my_peer_id(); }));
  EXPECT_TRUE(arrives(to_guarded));
  EXPECT_TRUE(arrives(probe6(40003, 7, "fd00:144::1", "fd00:144::2"), guarded, other));
}

// "far" (10.144.0.3) reaches "other" only through "guarded", which relays
// their data until it is patched not to, and again once patched back.
struct RelayPatch : PatchEffects {
  testing::Node far;
  void SetUp() override {
    PatchEffects::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(start(far, "hostname = \"far\"\nipv4 = \"10.144.0.3/24\"\n[[peer]]\nuri = \"ring://" +
                                           tunnel::ring_id_text(guarded.inst->id()) + "\""));
    const auto far_ip = asio::ip::make_address_v4("10.144.0.3");
    ASSERT_TRUE(settle_until([&] { return other.inst->route()->get_peer_id_by_ipv4(far_ip) == far.inst->my_peer_id(); }));
  }
  void TearDown() override {
    stop(far);
    PatchEffects::TearDown();
  }
};

TEST_F(RelayPatch, DisableRelayDataStopsRelayedData) {
  uint16_t sport = 40100;  // a fresh flow per probe
  auto relayed = [&] { return arrives(probe(kUdp, 53, sport++, "10.144.0.2", "10.144.0.3"), other, far); };
  EXPECT_TRUE(relayed());
  // Control traffic still goes through: the route to far stays.
  ASSERT_NO_FATAL_FAILURE(patch(guarded, {{"disable_relay_data", true}}));
  EXPECT_FALSE(relayed());
  EXPECT_FALSE(arrives(probe(kUdp, 53, sport++, "10.144.0.3", "10.144.0.2"), far, other));
  for (int i = 0; i < 50; ++i) step();
  EXPECT_EQ(other.inst->route()->get_peer_id_by_ipv4(asio::ip::make_address_v4("10.144.0.3")), far.inst->my_peer_id());
  EXPECT_FALSE(relayed());
  // Its own traffic is no relay's business.
  EXPECT_TRUE(arrives(probe(kUdp, 53, sport++)));

  ASSERT_NO_FATAL_FAILURE(patch(guarded, {{"disable_relay_data", false}}));
  EXPECT_TRUE(relayed());
}

// "guarded" plays a public IPv6 provider (a test service that grants leases
// from 2001:db8:1::/64) for "other", which leases while its
// ipv6_public_addr_auto is on.
struct PublicIpv6Patch : PatchEffects {
  std::shared_ptr<route::test::fake::Provider> provider = std::make_shared<route::test::fake::Provider>();
  // An IPv6 address of its own to send from.
  PublicIpv6Patch() { guarded_extra = "ipv6 = \"fd00:144::1/64\"\n" + guarded_extra; }
  void SetUp() override {
    PatchEffects::SetUp();
    if (HasFatalFailure()) return;
    provider->clock = clock;
    auto& registry = *guarded.inst->peer_manager()->rpc_manager().rpc_registry();
    registry.unregister(route::ipv6_lease_service_key("fleet"));
    registry.register_service(rpc::make_service_server<route::test::fake::Lease>(
                                  std::make_shared<route::test::fake::ProviderImpl>(
                                      route::test::fake::ProviderImpl{provider})),
                              "fleet");
    auto ctx = guarded.inst->global_ctx();
    ctx->set_ipv6_public_addr_provider_feature(true);
    ctx->set_ipv6_public_addr_prefix(asio::ip::make_network_v6("2001:db8:1::/64"));
    test::run_until_done(io, guarded.inst->route()->refresh_my_peer_info());
    const auto provider_seen = [&] {
      auto info = other.inst->route()->get_peer_info(guarded.inst->my_peer_id());
      return info && info->ipv6_public_addr_prefix && info->feature_flag && info->feature_flag->ipv6_public_addr_provider;
    };
    ASSERT_TRUE(settle_until(provider_seen));
  }

  std::optional<node::Ipv6Inet> leased() { return other.inst->route()->get_my_public_ipv6_addr(); }
  // Whether a datagram from guarded's host reaches other's leased address.
  bool reaches_lease(uint16_t sport) {
    return arrives(probe6(7, sport, "fd00:144::1", "2001:db8:1::1"), guarded, other);
  }
};

TEST_F(PublicIpv6Patch, AutoAddressIsLeasedAndCarriesTraffic) {
  for (int i = 0; i < 100; ++i) step();
  EXPECT_FALSE(leased());  // auto is off
  EXPECT_EQ(provider->acquired, 0);
  EXPECT_FALSE(reaches_lease(41000));

  ASSERT_NO_FATAL_FAILURE(patch(other, {{"ipv6_public_addr_auto", true}}));
  ASSERT_TRUE(settle_until([&] { return leased().has_value(); }));
  EXPECT_EQ(*leased(), asio::ip::make_network_v6("2001:db8:1::1/64"));
  EXPECT_TRUE(settle_until([&] { return has_call(other, "add_address 2001:db8:1::1/64"); }));
  EXPECT_TRUE(settle_until([&] { return reaches_lease(41001); }));

  ASSERT_NO_FATAL_FAILURE(patch(other, {{"ipv6_public_addr_auto", false}}));
  EXPECT_TRUE(settle_until([&] { return !leased(); }));
  EXPECT_TRUE(settle_until([&] { return has_call(other, "remove_address 2001:db8:1::1/64"); }));
  EXPECT_FALSE(reaches_lease(41002));
}

// A prefix patched on a node that cannot provide makes it give up the
// provider role it claimed: its peer's lease, and the traffic to it, end. A
// prefix that does not parse changes nothing.
TEST_F(PublicIpv6Patch, PrefixOnANodeThatCannotProvideEndsItsLeases) {
  ASSERT_NO_FATAL_FAILURE(patch(other, {{"ipv6_public_addr_auto", true}}));
  ASSERT_TRUE(settle_until([&] { return leased().has_value(); }));
  ASSERT_TRUE(settle_until([&] { return reaches_lease(41100); }));

  Json bad = {{"patch", Json::parse(R"({"port_forwards":[],"proxy_networks":[],"routes":[],"exit_nodes":[],)"
                                    R"("mapped_listeners":[],"connectors":[]})")}};
  bad["patch"]["ipv6_public_addr_prefix"] = "2001:db8:2::/200";
  EXPECT_EQ(call(guarded, "patch_config", bad.dump()),
            "Execution error: failed to parse ipv6 public address prefix: 2001:db8:2::/200");
  for (int i = 0; i < 100; ++i) step();
  EXPECT_TRUE(leased());
  EXPECT_TRUE(reaches_lease(41101));

  ASSERT_NO_FATAL_FAILURE(patch(guarded, {{"ipv6_public_addr_prefix", "2001:db8:2::/64"}}));
  EXPECT_FALSE(guarded.inst->global_ctx()->get_feature_flags().ipv6_public_addr_provider);
  EXPECT_TRUE(settle_until([&] { return !leased(); }));
  EXPECT_FALSE(reaches_lease(41102));
}

}  // namespace
}  // namespace tessarin::api
