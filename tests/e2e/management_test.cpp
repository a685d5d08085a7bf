// The management services of node programs, through their control sockets:
// every method answers by both its names, a patch changes the read-back and
// the traffic that gets through, only the socket's owner may call, and no
// answer or log line of the run carries the network secret.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <thread>

#include "node_process.h"

namespace tessarin::e2e {
namespace {

using test::TestNetns;
using Json = nlohmann::ordered_json;

constexpr const char* kSecret = "e2e-secret-3f9a61";

// ns "a" 10.83.0.1 <-veth-> ns "b" 10.83.0.2.
struct Management : ::testing::Test {
  TestNetns a{"tsm-a-" + std::to_string(::getpid())};
  TestNetns b{"tsm-b-" + std::to_string(::getpid())};

  void SetUp() override {
    ASSERT_TRUE(a.ok() && b.ok());
    ASSERT_NO_FATAL_FAILURE(join_veth(a, b, "10.83.0.", "va", "vb"));
    // Every record the nodes write, down to per-packet ones.
    ::setenv("TESSARIN_LOG", "trace", 1);
  }
  void TearDown() override { ::unsetenv("TESSARIN_LOG"); }

  static std::string toml(const std::string& name, const std::string& ipv4, const std::string& extra) {
    return "instance_name = \"" + name + "\"\nhostname = \"" + name + "\"\nstun_servers = []\nstun_servers_v6 = []\n" +
           "ipv4 = \"" + ipv4 + "\"\n" + extra + "\n[network_identity]\nnetwork_name = \"fleet\"\nnetwork_secret = \"" +
           kSecret + "\"\n";
  }
};

std::vector<std::string> keys_of(const Json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

// The answer line of a request the test writes itself.
Json answer_of(const NodeProcess& node, const std::string& request) {
  return Json::parse(control_exchange(node.control(), request), nullptr, false);
}

// The answer a process of user `uid` gets on the node's socket; empty when
// it could not connect.
std::string answer_as(uid_t uid, const std::filesystem::path& socket) {
  test::Process child = test::Process::fork([&](int out) {
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) return 3;
    const std::string answer = control_exchange(socket, "{\"method\":\"list_peer\"}\n");
    (void)!::write(out, answer.data(), answer.size());
    return 0;
  });
  if (!child.spawned()) return "fork failed";
  std::string out = child.read_all();
  child.wait(test::Process::kNoBound);
  return out;
}

TEST_F(Management, EveryMethodAnswersAndNoSecretLeaves) {
  NodeProcess guarded("mg-guarded", a.name(),
                      toml("mg-guarded", "10.146.0.1/24",
                           "listeners = [\"tcp://0.0.0.0:11010\"]\n[[proxy_network]]\ncidr = \"192.168.60.0/24\"\n"
                           "mapped_cidr = \"10.60.0.0/24\""));
  NodeProcess other("mg-other", b.name(),
                    toml("mg-other", "10.146.0.2/24", "listeners = []\n[[peer]]\nuri = \"tcp://10.83.0.1:11010\""));
  ASSERT_FALSE(wait_for_route(other, "10.146.0.1").is_null()) << other.stderr_text();
  ASSERT_FALSE(wait_for_route(guarded, "10.146.0.2").is_null()) << guarded.stderr_text();
  std::string answers;  // every answer of the run, for the secret check

  struct Case {
    const char* snake;
    const char* pascal;
    const char* params;
    std::vector<std::string> keys;
  };
  const std::vector<Case> cases = {
      {"list_peer", "ListPeer", "", {"peer_infos", "my_info"}},
      {"list_public_ipv6_info", "ListPublicIpv6Info", "", {"provider_prefix", "provider_leases"}},
      {"list_route", "ListRoute", "", {"routes"}},
      {"dump_route", "DumpRoute", "", {"result"}},
      {"list_foreign_network", "ListForeignNetwork", R"({"include_trusted_keys":true})", {"foreign_networks"}},
      {"list_global_foreign_network", "ListGlobalForeignNetwork", "", {"foreign_networks"}},
      {"show_node_info", "ShowNodeInfo", "", {"node_info"}},
      {"get_foreign_network_summary", "GetForeignNetworkSummary", "", {"summary"}},
      {"list_connector", "ListConnector", "", {"connectors"}},
      {"list_mapped_listener", "ListMappedListener", "", {"mappedlisteners"}},
      {"get_vpn_portal_info", "GetVpnPortalInfo", "", {"vpn_portal_info"}},
      {"list_tcp_proxy_entry", "ListTcpProxyEntry", "", {"entries"}},
      {"get_acl_stats", "GetAclStats", "", {"acl_stats"}},
      {"get_whitelist", "GetWhitelist", "", {"tcp_ports", "udp_ports"}},
      {"list_port_forward", "ListPortForward", "", {"cfgs"}},
      {"get_stats", "GetStats", "", {"metrics"}},
      {"get_prometheus_stats", "GetPrometheusStats", "", {"prometheus_text"}},
      {"get_config", "GetConfig", "", {"config"}},
      {"patch_config", "PatchConfig", R"({"patch":{}})", {}},
      {"report_peers", "ReportPeers", R"({"my_peer_id":0,"peer_infos":null})", {}},
      {"get_global_peer_map", "GetGlobalPeerMap", R"({"digest":0})", {"global_peer_map", "digest"}},
      {"generate_credential", "GenerateCredential",
       R"({"groups":[],"allow_relay":false,"allowed_proxy_cidrs":[],"ttl_seconds":60,"credential_id":"e2e-cred"})",
       {"credential_id", "credential_secret"}},
      {"list_credentials", "ListCredentials", "", {"credentials"}},
      {"revoke_credential", "RevokeCredential", R"({"credential_id":"nobody"})", {"success"}},
  };
  for (auto* node : {&guarded, &other}) {
    for (const auto& c : cases) {
      for (const char* name : {c.snake, c.pascal}) {
        SCOPED_TRACE(name);
        auto o = node->call(name, c.params);
        ASSERT_EQ(o.status, 0) << o.out;
        auto j = Json::parse(o.out, nullptr, false);
        ASSERT_TRUE(j.is_object()) << o.out;
        EXPECT_EQ(keys_of(j), c.keys) << o.out;
        answers += o.out;
      }
    }
  }
  auto info = Json::parse(guarded.call("running_info").out);
  EXPECT_EQ(info["my_node_info"]["hostname"], "mg-guarded");
  answers += info.dump();

  // The node's own addresses (its namespace's interface) and its settings
  // read back, in the running information and the node information alike.
  const uint32_t veth = (10u << 24) | (83u << 16) | 1u;  // 10.83.0.1
  auto lists_veth = [&](const Json& ips) {
    if (!ips.is_object()) return false;
    for (const auto& a : ips["interface_ipv4s"]) {
      if (a["addr"] == veth) return true;
    }
    return false;
  };
  for (int i = 0; i < 50 && !lists_veth(info["my_node_info"]["ips"]); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    info = Json::parse(guarded.call("running_info").out);
  }
  EXPECT_TRUE(lists_veth(info["my_node_info"]["ips"])) << info["my_node_info"].dump();
  const auto node_info = Json::parse(guarded.call("show_node_info").out)["node_info"];
  EXPECT_TRUE(lists_veth(node_info["ip_list"])) << node_info.dump();
  EXPECT_NE(node_info["config"].get<std::string>().find("hostname = \"mg-guarded\""), std::string::npos);
  EXPECT_EQ(node_info["proxy_cidrs"], Json::parse(R"(["192.168.60.0/24->10.60.0.0/24"])"));

  // Failures come back as answers, by their texts.
  struct Refused {
    std::string request;
    std::string error;
  };
  for (const auto& r : std::vector<Refused>{
           {R"({"method":"listPeer"})", "Invalid method index: 0, service: listPeer"},
           {R"({"method":"get_stats","params":[]})",
            "Invalid packet: json error: invalid length 0, expected struct GetStatsRequest with 1 element"},
           {R"({"method":"list_foreign_network"})", "Invalid packet: json error: missing field `include_trusted_keys`"},
       }) {
    SCOPED_TRACE(r.request);
    auto j = answer_of(guarded, r.request + "\n");
    EXPECT_EQ(j["ok"], false);
    EXPECT_EQ(j["error"], r.error);
  }

  // A patch: an inbound chain that drops what nobody asked for.
  EXPECT_EQ(test::sh("ip netns exec " + b.name() + " ping -c 1 -W 2 10.146.0.1"), 0);
  const std::string patch =
      R"({"patch":{"port_forwards":[],"proxy_networks":[],"routes":[],"exit_nodes":[],"mapped_listeners":[],)"
      R"("connectors":[],"acl":{"acl":{"acl_v1":{"chains":[{"name":"closed","chain_type":1,"description":"",)"
      R"("enabled":true,"rules":[],"default_action":2}],"group":null}},"tcp_whitelist":[],"udp_whitelist":[]}}})";
  auto patched = guarded.call("patch_config", patch);
  ASSERT_EQ(patched.status, 0) << patched.out;
  auto cfg = Json::parse(guarded.call("get_config").out);
  EXPECT_EQ(cfg["config"]["acl"]["acl_v1"]["chains"][0]["name"], "closed");
  EXPECT_NE(test::sh("ip netns exec " + b.name() + " ping -c 2 -W 2 10.146.0.1"), 0);
  answers += cfg.dump();

  // Only the socket's owner (root here) may call: another user is refused
  // even where the socket's mode lets it connect.
  namespace fs = std::filesystem;
  EXPECT_EQ(fs::status(guarded.control()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  ::chmod(guarded.control().c_str(), 0666);
  auto refused = Json::parse(answer_as(65534, guarded.control()), nullptr, false);
  EXPECT_EQ(refused.dump(), R"({"error":"permission denied","ok":false})");
  ::chmod(guarded.control().c_str(), 0600);
  EXPECT_FALSE(guarded.has_exited());

  EXPECT_EQ(other.terminate(), 0);
  EXPECT_EQ(guarded.terminate(), 0);
  const std::string logs = guarded.stderr_text() + other.stderr_text();
  EXPECT_GT(logs.size(), 0u);
  EXPECT_EQ(answers.find(kSecret), std::string::npos);
  EXPECT_EQ(logs.find(kSecret), std::string::npos);
}

}  // namespace
}  // namespace tessarin::e2e
