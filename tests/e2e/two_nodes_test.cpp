// Node programs in network namespaces joined by a veth pair: starting,
// meeting as peers, refused starts with their texts, run-time patches, the
// running information's shape, and a clean stop that leaves no adapter,
// listener or control socket behind.
#include <gtest/gtest.h>

#include <set>

#include "node_process.h"

namespace tessarin::e2e {
namespace {

using test::TestNetns;

// ns "a" 10.77.0.1 <-veth-> ns "b" 10.77.0.2; named per process, since
// CTest may run the cases side by side.
struct TwoNamespaces : ::testing::Test {
  TestNetns a{"tsn-a-" + std::to_string(::getpid())};
  TestNetns b{"tsn-b-" + std::to_string(::getpid())};

  void SetUp() override {
    ASSERT_TRUE(a.ok() && b.ok());
    ASSERT_EQ(test::sh(a.ip() + "link add va type veth peer name vb netns " + b.name()), 0);
    ASSERT_EQ(test::sh(a.ip() + "addr add 10.77.0.1/24 dev va"), 0);
    ASSERT_EQ(test::sh(b.ip() + "addr add 10.77.0.2/24 dev vb"), 0);
    ASSERT_EQ(test::sh(a.ip() + "link set va up"), 0);
    ASSERT_EQ(test::sh(b.ip() + "link set vb up"), 0);
  }
};

std::string node_toml(const std::string& name, const std::string& secret, const std::string& extra) {
  return "instance_name = \"" + name + "\"\nhostname = \"" + name + "\"\nstun_servers = []\nstun_servers_v6 = []\n" +
         extra + "\n[network_identity]\nnetwork_name = \"fleet\"\nnetwork_secret = \"" + secret + "\"\n";
}

std::set<uint64_t> peer_ids(const nlohmann::ordered_json& info) {
  std::set<uint64_t> out;
  for (const auto& p : info["peers"]) out.insert(p["peer_id"].get<uint64_t>());
  return out;
}

// Waits until `node` lists `peer` among its peers; false if it ended first.
bool wait_for_peer(NodeProcess& node, uint64_t peer) {
  for (;;) {
    auto info = node.wait_running_info();
    if (info.is_null()) return false;
    if (peer_ids(info).contains(peer)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

TEST_F(TwoNamespaces, PeersMeetAndStopCleanly) {
  NodeProcess relay("relay", a.name(),
                    node_toml("relay", "fleet-secret", "ipv4 = \"10.144.0.1/24\"\nlisteners = [\"tcp://0.0.0.0:11010\"]"));
  NodeProcess vehicle("vehicle", b.name(),
                      node_toml("vehicle", "fleet-secret",
                                "ipv4 = \"10.144.0.2/24\"\nlisteners = []\n[[peer]]\nuri = \"tcp://10.77.0.1:11010\""));
  NodeProcess intruder("intruder", b.name(),
                       node_toml("intruder", "wrong-secret",
                                 "listeners = []\n[[peer]]\nuri = \"tcp://10.77.0.1:11010\"\n[flags]\nno_tun = true"));
  ASSERT_TRUE(relay.spawned() && vehicle.spawned() && intruder.spawned());

  auto vinfo = vehicle.wait_running_info();
  ASSERT_FALSE(vinfo.is_null()) << vehicle.stderr_text();
  const uint64_t vehicle_id = vinfo["my_node_info"]["peer_id"].get<uint64_t>();
  auto iinfo = intruder.wait_running_info();
  ASSERT_FALSE(iinfo.is_null()) << intruder.stderr_text();
  const uint64_t intruder_id = iinfo["my_node_info"]["peer_id"].get<uint64_t>();

  ASSERT_TRUE(wait_for_peer(relay, vehicle_id)) << relay.stderr_text();
  // The intruder dialled the same listener all along; it is never admitted.
  auto rinfo = relay.wait_running_info();
  EXPECT_FALSE(peer_ids(rinfo).contains(intruder_id));
  EXPECT_TRUE(intruder.wait_running_info()["peers"].empty());

  // Each node has its adapter while it runs.
  EXPECT_NE(a.capture("ip -o link show type tun"), "");
  EXPECT_NE(b.capture("ip -o link show type tun"), "");

  EXPECT_EQ(intruder.terminate(), 0) << intruder.stderr_text();
  EXPECT_EQ(vehicle.terminate(SIGINT), 0) << vehicle.stderr_text();
  EXPECT_EQ(relay.terminate(), 0) << relay.stderr_text();
  // A refused intruder, a peer leaving and clean stops are normal events.
  EXPECT_EQ(error_lines(relay.stderr_text()), "");
  EXPECT_EQ(error_lines(vehicle.stderr_text()), "");

  // Nothing is left behind: no adapter, no listener, no control socket.
  EXPECT_EQ(a.capture("ip -o link show type tun"), "");
  EXPECT_EQ(b.capture("ip -o link show type tun"), "");
  EXPECT_EQ(a.capture("ss -Hltn"), "");
  for (const auto* n : {&relay, &vehicle, &intruder}) EXPECT_FALSE(std::filesystem::exists(n->control()));
}

TEST_F(TwoNamespaces, RunningInformationShapeAndRunTimePatch) {
  NodeProcess node("shape", a.name(), node_toml("shape", "s", "listeners = []\n[flags]\nno_tun = true"));
  auto info = node.wait_running_info();
  ASSERT_FALSE(info.is_null()) << node.stderr_text();
  std::vector<std::string> keys;
  for (auto it = info.begin(); it != info.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"dev_name", "my_node_info", "events", "routes", "peers",
                                            "peer_route_pairs", "running", "error_msg", "foreign_network_summary",
                                            "packet_drops", "hosting_refusals", "address_conflicts"}));
  EXPECT_EQ(info["running"], true);
  namespace fs = std::filesystem;
  EXPECT_EQ(fs::status(node.control()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(info["my_node_info"]["version"], "2.6.4");
  EXPECT_EQ(info["my_node_info"]["hostname"], "shape");
  for (const auto& e : info["events"]) {
    auto entry = nlohmann::json::parse(e.get<std::string>());
    EXPECT_EQ(entry.size(), 2u);
    EXPECT_TRUE(entry.contains("time") && entry.contains("event"));
  }

  // A patch changes the running node; a refused one changes nothing.
  const std::string lists = R"("port_forwards":[],"proxy_networks":[],"routes":[],"exit_nodes":[],)"
                            R"("mapped_listeners":[],"connectors":[])";
  auto ok = node.call("patch_config", R"({"patch":{)" + lists + R"(,"hostname":"renamed"}})");
  EXPECT_EQ(ok.status, 0) << ok.out;
  EXPECT_EQ(node.wait_running_info()["my_node_info"]["hostname"], "renamed");
  const std::string refused_lists = R"("port_forwards":[],"proxy_networks":[],"routes":[],"exit_nodes":[],)"
                                    R"("mapped_listeners":[],"connectors":[{"action":1,"url":{"url":"tcp://1.2.3.4:1"}}])";
  auto refused = node.call("patch_config", R"({"patch":{)" + refused_lists + R"(,"hostname":"again"}})");
  EXPECT_NE(refused.status, 0);
  EXPECT_EQ(node.wait_running_info()["my_node_info"]["hostname"], "renamed");

  // The configuration read-back never carries the secret.
  auto cfg = node.call("get_config");
  ASSERT_EQ(cfg.status, 0);
  EXPECT_EQ(nlohmann::json::parse(cfg.out)["config"]["network_secret"], "<redacted>");

  EXPECT_EQ(node.terminate(), 0);
}

// The relay announces the subnet its own listener lies in: routing it into
// the vehicle's adapter would carry the tunnel into itself, so only the
// harmless subnet gets a route and the mesh stays up.
TEST_F(TwoNamespaces, AnnouncedSubnetOverTheRelaysAddressIsNotRouted) {
  ASSERT_EQ(test::sh(a.ip() + "addr add 10.83.9.1/32 dev lo"), 0);
  ASSERT_EQ(test::sh(b.ip() + "route add 10.83.9.0/24 via 10.77.0.1"), 0);
  NodeProcess relay("relay-px", a.name(),
                    node_toml("relay-px", "fleet-secret",
                              "ipv4 = \"10.144.0.1/24\"\nlisteners = [\"tcp://0.0.0.0:11010\"]\n"
                              "proxy_network = [{ cidr = \"10.83.9.0/24\" }, { cidr = \"10.99.0.0/24\" }]"));
  NodeProcess vehicle("vehicle-px", b.name(),
                      node_toml("vehicle-px", "fleet-secret",
                                "ipv4 = \"10.144.0.2/24\"\nlisteners = []\n[[peer]]\nuri = \"tcp://10.83.9.1:11010\""));
  // A proxied subnet's route carries metric 9000.
  const auto routed = [&](const std::string& cidr) {
    std::istringstream routes(capture(b.ip() + "-4 route show").out);
    for (std::string line; std::getline(routes, line);) {
      if (line.starts_with(cidr + " ") && line.find("metric 9000") != std::string::npos) return true;
    }
    return false;
  };
  bool harmless = false;
  for (int i = 0; i < 600 && !harmless; ++i) {
    harmless = routed("10.99.0.0/24");
    if (!harmless) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(harmless) << capture(b.ip() + "-4 route show").out << vehicle.stderr_text();
  EXPECT_FALSE(routed("10.83.9.0/24"));
  EXPECT_TRUE(pings(b.name(), "10.144.0.1")) << vehicle.stderr_text();
  EXPECT_EQ(vehicle.terminate(), 0) << vehicle.stderr_text();
  EXPECT_EQ(relay.terminate(), 0) << relay.stderr_text();
}

TEST_F(TwoNamespaces, BadStartsExitWithTheirTexts) {
  struct Case {
    const char* name;
    std::string extra;
    std::string text;
  };
  // A port already taken inside the namespace.
  NodeProcess holder("holder", a.name(), node_toml("holder", "s", "listeners = [\"tcp://0.0.0.0:11011\"]\n[flags]\nno_tun = true"));
  ASSERT_FALSE(holder.wait_running_info().is_null()) << holder.stderr_text();
  const std::vector<Case> cases = {
      {"port taken", "listeners = [\"tcp://0.0.0.0:11011\"]\n[flags]\nno_tun = true",
       "failed to listen on tcp://0.0.0.0:11011"},
      {"provider role", "ipv6_public_addr_provider = true\nlisteners = []",
       "the provider feature requires Linux; run without --ipv6-public-addr-provider on this node, or move the "
       "provider role to a Linux node. client mode (--ipv6-public-addr-auto) works on all platforms"},
      {"compression", "listeners = []\n[flags]\ndata_compress_algo = 0",
       "invalid data compress algo, maybe some features not enabled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NodeProcess node("bad", a.name(), node_toml("bad", "s", c.extra));
    EXPECT_EQ(node.wait_exit(), 1);
    EXPECT_NE(node.stderr_text().find(c.text), std::string::npos) << node.stderr_text();
    EXPECT_FALSE(std::filesystem::exists(node.control()));
  }
  EXPECT_EQ(holder.terminate(), 0);
}

}  // namespace
}  // namespace tessarin::e2e
