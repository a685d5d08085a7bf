// A relay of network "relaynet" hosts network "veh" for nodes that dial only
// the relay: they reach each other across their adapters, the relay lists
// the hosted network with its peers, gives a wrong secret a network of its
// own that sees none of them, and refuses a network outside its whitelist
// and a connection over the per-peer cap; two relays
// that host the same network carry its traffic between them; the hosted
// network goes once its nodes stop; two members of a hosted network with a
// link of their own open a direct connection over it, and their calls to
// each other and to the relay answer.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <thread>

#include "node_process.h"

namespace tessarin::e2e {
namespace {

using test::TestNetns;

std::string relay_toml(const std::string& name, const std::string& listeners, const std::string& extra = "",
                       const std::string& whitelist = "veh") {
  return "instance_name = \"" + name + "\"\nhostname = \"" + name +
         "\"\nstun_servers = []\nstun_servers_v6 = []\nlisteners = [" + listeners + "]\n" + extra +
         "\n[flags]\nno_tun = true\nrelay_network_whitelist = \"" + whitelist + "\"\n"
         "[network_identity]\nnetwork_name = \"relaynet\"\nnetwork_secret = \"relay-secret\"\n";
}

// A node of `network` dialling `peers`; without `ipv4` it opens no adapter.
std::string member_toml(const std::string& name, const std::string& network, const std::string& secret,
                        const std::string& ipv4, const std::vector<std::string>& peers,
                        const std::string& listeners = "") {
  std::string t = "instance_name = \"" + name + "\"\nhostname = \"" + name +
                  "\"\nstun_servers = []\nstun_servers_v6 = []\nlisteners = [" + listeners + "]\n";
  if (!ipv4.empty()) t += "ipv4 = \"" + ipv4 + "\"\n";
  for (const auto& p : peers) t += "[[peer]]\nuri = \"" + p + "\"\n";
  if (ipv4.empty()) t += "[flags]\nno_tun = true\n";
  return t + "[network_identity]\nnetwork_name = \"" + network + "\"\nnetwork_secret = \"" + secret + "\"\n";
}

// Peer ids of the hosted network `name` as `relay` lists them; null when
// the relay does not host it.
nlohmann::ordered_json hosted_peers(NodeProcess& relay, const std::string& name) {
  auto o = relay.call("list_foreign_network", R"({"include_trusted_keys":false})");
  if (o.status != 0) return nullptr;
  auto j = nlohmann::ordered_json::parse(o.out);
  if (!j["foreign_networks"].contains(name)) return nullptr;
  auto ids = nlohmann::ordered_json::array();
  for (const auto& p : j["foreign_networks"][name]["peers"]) ids.push_back(p["peer_id"]);
  return ids;
}

// Relay "r" linked to "a" (10.82.1.0/24), "b" (10.82.2.0/24) and a second
// relay "s" (10.82.3.0/24); "s" linked to "b" (10.82.4.0/24). The near end
// of each link is .1.
struct ForeignNetworks : ::testing::Test {
  const std::string pid = std::to_string(::getpid());
  TestNetns r{"tfn-r-" + pid}, s{"tfn-s-" + pid}, a{"tfn-a-" + pid}, b{"tfn-b-" + pid};

  void SetUp() override {
    ASSERT_TRUE(r.ok() && s.ok() && a.ok() && b.ok());
    link(r, a, 1);
    link(r, b, 2);
    link(r, s, 3);
    link(s, b, 4);
  }

  void link(const TestNetns& near, const TestNetns& far, int i) {
    const auto n = std::to_string(i);
    join_veth(near, far, "10.82." + n + ".", "tfn" + n + "n", "tfn" + n + "f");
  }
};

TEST_F(ForeignNetworks, RelayHostsANetworkAndRefusesWhatDoesNotBelong) {
  NodeProcess relay("fn-relay", r.name(),
                    relay_toml("fn-relay", "\"tcp://0.0.0.0:11010\", \"tcp://0.0.0.0:11011\", "
                                           "\"tcp://0.0.0.0:11012\", \"tcp://0.0.0.0:11013\""));
  ASSERT_FALSE(relay.wait_running_info().is_null()) << relay.stderr_text();
  // Three connections of one node, at the per-peer cap; a fourth comes later.
  std::vector<std::string> three;
  for (int port = 11010; port <= 11012; ++port) three.push_back("tcp://10.82.1.1:" + std::to_string(port));
  NodeProcess left("fn-left", a.name(), member_toml("fn-left", "veh", "veh-secret", "10.146.0.2/24", three));
  NodeProcess right("fn-right", b.name(),
                    member_toml("fn-right", "veh", "veh-secret", "10.146.0.3/24", {"tcp://10.82.2.1:11010"}));

  ASSERT_FALSE(wait_for_route(left, "10.146.0.3").is_null()) << left.stderr_text();
  ASSERT_FALSE(wait_for_route(right, "10.146.0.2").is_null()) << right.stderr_text();
  EXPECT_TRUE(pings(a.name(), "10.146.0.3")) << relay.stderr_text();
  EXPECT_TRUE(eventually([&] {
    auto ids = hosted_peers(relay, "veh");
    return !ids.is_null() && ids.size() == 2;
  })) << relay.call("list_foreign_network", R"({"include_trusted_keys":false})").out;

  const auto patched = left.call(
      "patch_config", R"({"patch":{"port_forwards":[],"proxy_networks":[],"routes":[],"exit_nodes":[],)"
                      R"("connectors":[{"action":0,"url":{"url":"tcp://10.82.1.1:11013"}}],"mapped_listeners":[]}})");
  ASSERT_EQ(patched.status, 0) << patched.out;
  NodeProcess wrong("fn-wrong", a.name(),
                    member_toml("fn-wrong", "veh", "not-the-secret", "", {"tcp://10.82.1.1:11010"}));
  NodeProcess outsider("fn-outsider", b.name(),
                       member_toml("fn-outsider", "other", "other-secret", "", {"tcp://10.82.2.1:11010"}));
  const std::vector<std::string> refusals = {
      "network other not in whitelist",
      "too many direct conns, cur: 3, max: 3",
  };
  for (const auto& text : refusals) {
    EXPECT_TRUE(eventually([&] { return relay.stderr_text().find(text) != std::string::npos; })) << text;
  }
  EXPECT_EQ(relay.stderr_text().find("not-the-secret"), std::string::npos);
  EXPECT_EQ(hosted_peers(relay, "veh").size(), 2u);
  // The wrong secret reaches the relay's id there, and nobody else.
  auto route_ids = [](NodeProcess& n) {
    std::vector<uint32_t> ids;
    auto info = n.wait_running_info();
    if (!info.is_null()) {
      for (const auto& r : info["routes"]) ids.push_back(r["peer_id"].get<uint32_t>());
    }
    return ids;
  };
  ASSERT_TRUE(eventually([&] { return !route_ids(wrong).empty(); })) << wrong.stderr_text();
  for (NodeProcess* n : {&left, &right}) {
    const auto info = n->wait_running_info();
    ASSERT_FALSE(info.is_null());
    const auto id = info["my_node_info"]["peer_id"].get<uint32_t>();
    const auto seen = route_ids(wrong);
    EXPECT_EQ(std::find(seen.begin(), seen.end(), id), seen.end()) << wrong.call("running_info").out;
  }
  EXPECT_TRUE(pings(a.name(), "10.146.0.3")) << relay.stderr_text();
  EXPECT_TRUE(hosted_peers(relay, "other").is_null());

  for (NodeProcess* n : {&wrong, &outsider, &left, &right}) EXPECT_EQ(n->terminate(), 0) << n->stderr_text();
  EXPECT_TRUE(eventually([&] { return hosted_peers(relay, "veh").is_null(); }))
      << relay.call("list_foreign_network", R"({"include_trusted_keys":false})").out;
  EXPECT_EQ(relay.terminate(), 0) << relay.stderr_text();
}

TEST_F(ForeignNetworks, TwoRelaysCarryTheHostedNetworkBetweenThem) {
  // "b" reaches only the second relay.
  ASSERT_EQ(test::sh(r.ip() + "link del tfn2n"), 0);
  NodeProcess first("fn-first", r.name(), relay_toml("fn-first", "\"tcp://0.0.0.0:11010\""));
  NodeProcess second("fn-second", s.name(),
                     relay_toml("fn-second", "\"tcp://0.0.0.0:11010\"", "[[peer]]\nuri = \"tcp://10.82.3.1:11010\""));
  NodeProcess left("fn-left2", a.name(),
                   member_toml("fn-left2", "veh", "veh-secret", "10.146.0.2/24", {"tcp://10.82.1.1:11010"}));
  NodeProcess right("fn-right2", b.name(),
                    member_toml("fn-right2", "veh", "veh-secret", "10.146.0.3/24", {"tcp://10.82.4.1:11010"}));

  ASSERT_FALSE(wait_for_route(left, "10.146.0.3").is_null()) << left.stderr_text() << second.stderr_text();
  ASSERT_FALSE(wait_for_route(right, "10.146.0.2").is_null()) << right.stderr_text();
  EXPECT_TRUE(pings(a.name(), "10.146.0.3")) << first.stderr_text() << second.stderr_text();
  EXPECT_EQ(hosted_peers(first, "veh").size(), 1u);
  EXPECT_EQ(hosted_peers(second, "veh").size(), 1u);

  for (NodeProcess* n : {&left, &right, &second, &first}) EXPECT_EQ(n->terminate(), 0) << n->stderr_text();
}

// The vehicle and the diagnostic side of "fleet" dial only the relay, whose
// own network is "relaynet", and have a link of their own (10.82.5.0/24):
// the direct connector finds it through the relay, and from then on their
// route to each other is direct. Every call inside the hosted network
// answers: none of them logs a time-out, the relay knows the direct
// connector's service, and both fetch the peer center's map.
TEST_F(ForeignNetworks, MembersOfAHostedNetworkGoDirect) {
  link(a, b, 5);
  NodeProcess relay("fn-hub", r.name(), relay_toml("fn-hub", "\"tcp://0.0.0.0:11010\"", "", "fleet"));
  ASSERT_FALSE(relay.wait_running_info().is_null()) << relay.stderr_text();
  NodeProcess vehicle("fn-vehicle", a.name(),
                      member_toml("fn-vehicle", "fleet", "fleet-secret", "10.147.0.2/24", {"tcp://10.82.1.1:11010"},
                                  "\"tcp://0.0.0.0:11020\""));
  NodeProcess diag("fn-diag", b.name(),
                   member_toml("fn-diag", "fleet", "fleet-secret", "10.147.0.3/24", {"tcp://10.82.2.1:11010"},
                               "\"tcp://0.0.0.0:11020\""));
  auto peer_id = [](NodeProcess& n) -> uint64_t {
    auto info = n.wait_running_info();
    return info.is_null() ? 0 : info["my_node_info"]["peer_id"].get<uint64_t>();
  };
  const uint64_t vehicle_id = peer_id(vehicle), diag_id = peer_id(diag);
  ASSERT_TRUE(vehicle_id && diag_id);
  auto direct = [](NodeProcess& n, const std::string& ipv4, uint64_t peer) {
    auto r = wait_for_route(n, ipv4);
    return !r.is_null() && r["next_hop_peer_id"].get<uint64_t>() == peer;
  };
  EXPECT_TRUE(eventually([&] { return direct(vehicle, "10.147.0.3", diag_id) && direct(diag, "10.147.0.2", vehicle_id); }))
      << vehicle.stderr_text() << diag.stderr_text();
  EXPECT_TRUE(pings(a.name(), "10.147.0.3"));
  const std::string fetched = "get global info from center server:";
  EXPECT_TRUE(eventually([&] {
    return vehicle.stderr_text().find(fetched) != std::string::npos &&
           diag.stderr_text().find(fetched) != std::string::npos;
  })) << vehicle.stderr_text() << diag.stderr_text();

  for (NodeProcess* n : {&vehicle, &diag}) {
    const std::string text = n->stderr_text();
    EXPECT_EQ(text.find("Timeout"), std::string::npos) << text;
    EXPECT_EQ(n->terminate(), 0) << n->stderr_text();
  }
  EXPECT_EQ(relay.stderr_text().find("Invalid service name"), std::string::npos) << relay.stderr_text();
  EXPECT_EQ(relay.terminate(), 0) << relay.stderr_text();
}

}  // namespace
}  // namespace tessarin::e2e

namespace tessarin::e2e {
namespace {

// "s" hosts S, a member of "veh" that stops reading (SIGSTOP) while F in
// "a" floods it with UDP; "b" and "c" each hold a member of "veh" and one of
// "other". Members have no listeners, so all their traffic goes through the
// relay. Once the relay counts packets for S it could not queue, members of
// both networks still reach each other.
TEST_F(ForeignNetworks, AStalledMemberHoldsUpNoOtherMember) {
  TestNetns c{"tfn-c-" + pid};
  ASSERT_TRUE(c.ok());
  link(r, c, 6);
  NodeProcess relay("fn-stall-relay", r.name(), relay_toml("fn-stall-relay", "\"tcp://0.0.0.0:11010\"", "", "veh other"));
  ASSERT_FALSE(relay.wait_running_info().is_null()) << relay.stderr_text();
  auto member = [](const std::string& name, const TestNetns& ns, const std::string& network, const std::string& ip,
                   int link) {
    return std::make_unique<NodeProcess>(
        name, ns.name(),
        member_toml(name, network, network + "-secret", ip + "/24", {"tcp://10.82." + std::to_string(link) + ".1:11010"}));
  };
  auto stalled = member("fn-stalled", s, "veh", "10.146.0.9", 3);
  auto flooder = member("fn-flooder", a, "veh", "10.146.0.2", 1);
  auto veh_b = member("fn-veh-b", b, "veh", "10.146.0.3", 2);
  auto veh_c = member("fn-veh-c", c, "veh", "10.146.0.4", 6);
  auto other_b = member("fn-other-b", b, "other", "10.147.0.3", 2);
  auto other_c = member("fn-other-c", c, "other", "10.147.0.4", 6);
  ASSERT_FALSE(wait_for_route(*flooder, "10.146.0.9").is_null()) << flooder->stderr_text();
  ASSERT_FALSE(wait_for_route(*veh_b, "10.146.0.4").is_null()) << veh_b->stderr_text();
  ASSERT_FALSE(wait_for_route(*other_b, "10.147.0.4").is_null()) << other_b->stderr_text();
  ASSERT_TRUE(pings(a.name(), "10.146.0.9")) << relay.stderr_text();

  ASSERT_EQ(::kill(stalled->pid(), SIGSTOP), 0);
  // Runs until its flag file goes.
  const auto flag = kWorkDir / "stall-flood";
  std::ofstream(flag) << "";
  test::Process flood({.argv = {"bash", "-c",
                                "while [ -e " + flag.string() +
                                    " ]; do dd if=/dev/zero bs=1200 count=20000 status=none "
                                    "> /dev/udp/10.146.0.9/9 || sleep 0.01; done"},
                       .netns = a.name()});
  ASSERT_GT(flood.pid(), 0);
  const std::vector<std::pair<std::string, std::string>> full = {{"network_name", "veh"},
                                                                 {"reason", "next_hop_full"}};
  EXPECT_TRUE(eventually([&] { return stat_of(relay, "traffic_packets_dropped", full) > 0; }))
      << relay.call("get_stats").out;
  // The flood still runs: the others' packets pass the same relay.
  EXPECT_TRUE(pings(b.name(), "10.146.0.4")) << relay.stderr_text();
  EXPECT_TRUE(pings(b.name(), "10.147.0.4")) << relay.stderr_text();
  EXPECT_TRUE(pings(c.name(), "10.146.0.3")) << relay.stderr_text();

  std::filesystem::remove(flag);
  flood.wait(std::chrono::minutes(5));
  ::kill(stalled->pid(), SIGCONT);
}

}  // namespace
}  // namespace tessarin::e2e
