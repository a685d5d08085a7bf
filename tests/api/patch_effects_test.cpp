// Configuration patches on a node with a peer, each judged by what the nodes
// then do: where the data path sends a packet, what reaches a host, which
// routes a node installs, what its peer learns about it, whom it dials.
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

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

}  // namespace
}  // namespace tessarin::api
