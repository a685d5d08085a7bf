// Connectors of real node programs: a configured relay that dies and comes
// back is dialled again, and the connector listing follows it through its
// states; a peer reached only through a relay is dialled directly once a
// path to it exists, while an address of it that keeps failing is given up.
#include <signal.h>

#include <iostream>

#include "connector_net.h"

namespace tessarin::e2e {
namespace {

constexpr const char* kRelayUrl = "tcp://10.83.1.1:11010";

struct ConnectorE2e : RelayStar {
  TestNetns left{ns_name("l")};
  TestNetns right{ns_name("x")};

  void SetUp() override {
    ASSERT_TRUE(relay.ok() && left.ok() && right.ok());
    link(left, 1);
    link(right, 2);
  }

  // Polls the listing of `node` until the relay URL shows `status`.
  static bool relay_url_shows(const NodeProcess& node, const std::string& status) {
    return eventually([&] { return connector_states(node)[kRelayUrl] == status; });
  }
};

TEST_F(ConnectorE2e, KilledRelayIsReconnectedAndTheListingFollows) {
  auto hub = std::make_unique<NodeProcess>("hub", relay.name(), relay_toml("hub"));
  NodeProcess vehicle("vehicle", left.name(), dialler_toml("vehicle", "10.144.0.2/24", {kRelayUrl}));
  ASSERT_FALSE(wait_for_route(vehicle, "10.144.0.1").is_null()) << vehicle.stderr_text();
  ASSERT_TRUE(relay_url_shows(vehicle, "Connected")) << vehicle.stderr_text();

  // Dead relay: every round is refused at once, so the URL waits for its
  // next round as Disconnected.
  EXPECT_EQ(hub->terminate(SIGKILL), 128 + SIGKILL);
  EXPECT_TRUE(relay_url_shows(vehicle, "Disconnected")) << vehicle.stderr_text();

  // Unreachable relay: each round's connect hangs until its budget runs
  // out, so the URL shows Connecting most of the time.
  ASSERT_EQ(test::sh(relay.ip() + "link set cr1 down"), 0);
  EXPECT_TRUE(relay_url_shows(vehicle, "Connecting")) << vehicle.stderr_text();
  EXPECT_TRUE(eventually([&] { return count_of(vehicle.stderr_text(), "connect timeout after") > 0; }))
      << vehicle.stderr_text();

  ASSERT_EQ(test::sh(relay.ip() + "link set cr1 up"), 0);
  hub = std::make_unique<NodeProcess>("hub-again", relay.name(), relay_toml("hub-again"));
  EXPECT_TRUE(relay_url_shows(vehicle, "Connected")) << vehicle.stderr_text();
  EXPECT_FALSE(wait_for_route(vehicle, "10.144.0.1").is_null()) << vehicle.stderr_text();

  EXPECT_EQ(vehicle.terminate(), 0) << vehicle.stderr_text();
  EXPECT_EQ(hub->terminate(), 0) << hub->stderr_text();
}

// The diagnostic side reaches the vehicle only through the hub. The vehicle
// listens on all its addresses; the one on its link to the hub is out of the
// diagnostic side's reach, so dialling it fails until it is blacklisted.
// Then the vehicle's end of a link to the diagnostic side comes up and the
// vehicle announces its address there as a mapped listener, and the
// diagnostic side connects there directly. The diagnostic side's end of that
// link exists from the start, so only the vehicle's side changes.
TEST_F(ConnectorE2e, RelayedPeerGoesDirectOnceAPathExistsAndAFailingAddressIsBlacklisted) {
  const std::string unreachable = "tcp://10.83.2.2:11020";
  NodeProcess hub("hub", relay.name(), relay_toml("hub"));
  NodeProcess vehicle("vehicle", right.name(),
                      dialler_toml("vehicle", "10.144.0.3/24", {"tcp://10.83.2.1:11010"}, "[\"tcp://0.0.0.0:11020\"]"));
  // The link's far end waits, unconfigured, in the hub's namespace.
  join_veth(left, relay, "10.83.3.", "cd", "cv");
  ASSERT_EQ(test::sh(relay.ip() + "addr flush dev cv"), 0);
  ASSERT_EQ(test::sh(relay.ip() + "link set cv down"), 0);
  std::unique_ptr<NodeProcess> diag;
  {
    LogFilter log("info,tessarin::connector::direct=debug");
    diag = std::make_unique<NodeProcess>("diag", left.name(), dialler_toml("diag", "10.144.0.2/24", {kRelayUrl}));
  }
  auto hub_info = hub.wait_running_info();
  auto vehicle_info = vehicle.wait_running_info();
  ASSERT_FALSE(hub_info.is_null() || vehicle_info.is_null()) << hub.stderr_text() << vehicle.stderr_text();
  const auto hub_id = hub_info["my_node_info"]["peer_id"].get<uint64_t>();
  const auto vehicle_id = vehicle_info["my_node_info"]["peer_id"].get<uint64_t>();

  auto route = wait_for_route(*diag, "10.144.0.3");
  ASSERT_FALSE(route.is_null()) << diag->stderr_text();
  EXPECT_EQ(route["next_hop_peer_id"].get<uint64_t>(), hub_id);

  // Four attempts, then the address is refused without another attempt.
  const std::string round =
      "try_connect_to_ip start one round dst_peer_id=" + std::to_string(vehicle_id) + " addr=" + unreachable;
  ASSERT_TRUE(eventually([&] { return count_of(diag->stderr_text(), "url in blacklist") > 0; })) << diag->stderr_text();
  EXPECT_EQ(count_of(diag->stderr_text(), round), 4u) << diag->stderr_text();
  route = wait_for_route(*diag, "10.144.0.3");
  ASSERT_FALSE(route.is_null()) << diag->stderr_text();
  EXPECT_EQ(route["next_hop_peer_id"].get<uint64_t>(), hub_id);

  ASSERT_EQ(test::sh(relay.ip() + "link set cv netns " + right.name()), 0);
  ASSERT_EQ(test::sh(right.ip() + "addr add 10.83.3.2/24 dev cv"), 0);
  ASSERT_EQ(test::sh(right.ip() + "link set cv up"), 0);
  const auto patched = vehicle.call(
      "patch_config", R"({"patch":{"port_forwards":[],"proxy_networks":[],"routes":[],"exit_nodes":[],"connectors":[],)"
                      R"("mapped_listeners":[{"action":0,"url":{"url":"tcp://10.83.3.2:11020"}}]}})");
  ASSERT_EQ(patched.status, 0) << patched.out;
  ASSERT_TRUE(eventually([&] {
    auto r = wait_for_route(*diag, "10.144.0.3");
    return !r.is_null() && r["next_hop_peer_id"].get<uint64_t>() == vehicle_id;
  })) << diag->stderr_text();
  const std::string text = diag->stderr_text();
  EXPECT_NE(text.find("direct connect to peer " + std::to_string(vehicle_id) + " success"), std::string::npos) << text;
  EXPECT_EQ(count_of(text, round), 4u) << text;
  EXPECT_EQ(test::sh("ip netns exec " + left.name() + " ping -c 3 -W 5 10.144.0.3"), 0);

  EXPECT_EQ(diag->terminate(), 0) << diag->stderr_text();
  EXPECT_EQ(vehicle.terminate(), 0) << vehicle.stderr_text();
  EXPECT_EQ(hub.terminate(), 0) << hub.stderr_text();
}

// The two sides reach each other only through the hub, and neither can
// reach the addresses the other has there; their first direct attempts fail
// and their pauses between passes grow. Then a link between them comes up
// while all run: each side collects its new address at once and announces
// the change, the other asks again and dials the new address, and the path
// goes direct long before the next regular pass or address round.
TEST_F(ConnectorE2e, LinkThatAppearsBetweenRelayedSidesIsUsedSoonAfter) {
  NodeProcess hub("hub", relay.name(), relay_toml("hub"));
  NodeProcess vehicle("vehicle", right.name(),
                      dialler_toml("vehicle", "10.144.0.3/24", {"tcp://10.83.2.1:11010"}, "[\"tcp://0.0.0.0:11020\"]"));
  std::unique_ptr<NodeProcess> diag;
  {
    LogFilter log("info,tessarin::connector::direct=debug");
    diag = std::make_unique<NodeProcess>("diag", left.name(),
                                         dialler_toml("diag", "10.144.0.2/24", {kRelayUrl}, "[\"tcp://0.0.0.0:11020\"]"));
  }
  auto hub_info = hub.wait_running_info();
  auto vehicle_info = vehicle.wait_running_info();
  ASSERT_FALSE(hub_info.is_null() || vehicle_info.is_null()) << hub.stderr_text() << vehicle.stderr_text();
  const auto hub_id = hub_info["my_node_info"]["peer_id"].get<uint64_t>();
  const auto vehicle_id = vehicle_info["my_node_info"]["peer_id"].get<uint64_t>();
  auto route = wait_for_route(*diag, "10.144.0.3");
  ASSERT_FALSE(route.is_null()) << diag->stderr_text();
  EXPECT_EQ(route["next_hop_peer_id"].get<uint64_t>(), hub_id);
  // The vehicle's address on its hub link has failed four times.
  ASSERT_TRUE(eventually([&] { return count_of(diag->stderr_text(), "url in blacklist") > 0; })) << diag->stderr_text();

  join_veth(left, right, "10.83.4.", "dv", "vd");
  const auto linked = std::chrono::steady_clock::now();
  // A bound against a hung run: the regular rounds alone would take over a
  // minute here.
  const bool direct = eventually(
      [&] {
        auto r = wait_for_route(*diag, "10.144.0.3");
        return !r.is_null() && r["next_hop_peer_id"].get<uint64_t>() == vehicle_id;
      },
      std::chrono::seconds(30));
  ASSERT_TRUE(direct) << diag->stderr_text() << vehicle.stderr_text();
  std::cout << "direct path in use "
            << std::chrono::duration<double>(std::chrono::steady_clock::now() - linked).count()
            << " s after the link came up\n";
  EXPECT_EQ(test::sh("ip netns exec " + left.name() + " ping -c 3 -W 5 10.144.0.3"), 0);

  EXPECT_EQ(diag->terminate(), 0) << diag->stderr_text();
  EXPECT_EQ(vehicle.terminate(), 0) << vehicle.stderr_text();
  EXPECT_EQ(hub.terminate(), 0) << hub.stderr_text();
}

}  // namespace
}  // namespace tessarin::e2e
