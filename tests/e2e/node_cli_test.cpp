// The node program as an operator meets it: help and version, the check of a
// configuration with its ordinary mistakes, the exit codes, SIGHUP, patches
// that leave lists out, the human views, and two members given one address.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <optional>
#include <thread>

#include "node_process.h"

namespace tessarin::e2e {
namespace {

using test::TestNetns;

std::string node_bin() { return TESSARIN_NODE_BIN; }

TEST(NodeCli, HelpVersionAndUsageMistakes) {
  struct Case {
    std::string args;
    int status;
    std::vector<std::string> says;  // on stdout, or on stderr for a refusal
  };
  const std::vector<Case> cases = {
      {"--help", 0, {"usage: tessarin-node VERB", "run --config FILE.toml", "call --list", "exit codes:"}},
      {"-h", 0, {"usage: tessarin-node VERB"}},
      {"help", 0, {"status [--control PATH]"}},
      {"help run", 0, {"usage: tessarin-node run --config FILE.toml", "--control PATH", "SIGHUP"}},
      {"run --help", 0, {"usage: tessarin-node run --config FILE.toml"}},
      {"call -h", 0, {"--list", "patch_config"}},
      {"help check", 0, {"exits 0 when there is none"}},
      {"--version", 0, {"tessarin-node 2."}},
      {"", 2, {"no verb given", "usage:"}},
      {"frobnicate", 2, {"no verb `frobnicate`"}},
      {"help frobnicate", 2, {"no verb `frobnicate`"}},
      {"run", 2, {"run takes --config FILE"}},
      {"run --config", 2, {"--config needs a value"}},
      {"status --bogus", 2, {"unknown option --bogus"}},
      {"call", 2, {"call takes METHOD [JSON]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const auto o = test::capture(node_bin() + " " + c.args, c.status != 0);
    EXPECT_EQ(o.status, c.status) << o.out;
    for (const auto& s : c.says) EXPECT_NE(o.out.find(s), std::string::npos) << s << " in:\n" << o.out;
  }
}

TEST(NodeCli, CallListNamesTheMethodsWithTheirFields) {
  const auto o = test::capture(node_bin() + " call --list");
  ASSERT_EQ(o.status, 0);
  for (const char* s : {"running_info", "list_peer ", "patch_config ", "patch?: InstanceConfigPatch", "get_stats "})
    EXPECT_NE(o.out.find(s), std::string::npos) << s << " in:\n" << o.out;
}

// `check` says what `run` would pass over, and its exit code tells the kind.
TEST(NodeCli, CheckNamesEachMistake) {
  const std::string secret = "\n[network_identity]\nnetwork_name = \"fleet\"\nnetwork_secret = \"s\"\n";
  struct Case {
    const char* name;
    std::optional<std::string> text;  // none: no file
    int status;
    std::vector<std::string> says;
  };
  const std::vector<Case> cases = {
      {"typos", "listners = [\"tcp://0.0.0.0:11010\"]\n[flags]\nno_tunn = true\n" + secret, 1,
       {"warning: unknown key `listners`, did you mean `listeners`?",
        "warning: unknown key `flags.no_tunn`, did you mean `flags.no_tun`?"}},
      {"secret key typo", "[network_identity]\nnetwork_name = \"fleet\"\nnetwork_secrt = \"s\"\n", 1,
       {"unknown key `network_identity.network_secrt`, did you mean `network_identity.network_secret`?",
        "network_secret is empty: any node without a secret can join network `fleet`"}},
      {"listener scheme", "listeners = [\"tpc://0.0.0.0:11010\"]\n" + secret, 1,
       {"listener `tpc://0.0.0.0:11010`: no listener takes scheme `tpc`, did you mean `tcp`?"}},
      {"peer without port", "[[peer]]\nuri = \"tcp://10.1.0.1\"\n" + secret, 1,
       {"peer `tcp://10.1.0.1` has no port: dialling 11010, the tcp default"}},
      {"peer scheme nothing dials", "[[peer]]\nuri = \"foo://10.1.0.1:5\"\n" + secret, 2,
       {"peer `foo://10.1.0.1:5`: no connector dials scheme `foo`"}},
      {"refused value", "listeners = 5\n" + secret, 2, {"invalid configuration: ", "key `listeners`"}},
      {"syntax", "hostname = \n", 2, {"invalid configuration: "}},
      {"no file", std::nullopt, 2, {": No such file or directory"}},
      {"clean", "hostname = \"a\"\nlisteners = [\"udp://0.0.0.0:11010\"]\n" + secret, 0, {": no warnings"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = kWorkDir / (std::string("check-") + std::to_string(&c - cases.data()) + ".toml");
    std::filesystem::create_directories(kWorkDir);
    std::filesystem::remove(path);
    if (c.text) std::ofstream(path) << *c.text;
    const auto o = test::capture(node_bin() + " check --config " + path.string(), true);
    EXPECT_EQ(o.status, c.status) << o.out;
    for (const auto& s : c.says) EXPECT_NE(o.out.find(s), std::string::npos) << s << " in:\n" << o.out;
  }
}

struct NodeCliNs : ::testing::Test {
  TestNetns ns{"tsc-" + std::to_string(::getpid())};
  void SetUp() override { ASSERT_TRUE(ns.ok()); }
};

// A hang-up stops the node as SIGTERM does; patches leave out what they do
// not change; the views answer.
TEST_F(NodeCliNs, HangUpPatchAndViews) {
  NodeProcess node("cli", ns.name(),
                   fleet_node_toml("cli", "10.150.0.1/24", "listners = []\nlisteners = []\n[flags]\nno_tun = true"));
  ASSERT_FALSE(node.wait_running_info().is_null()) << node.stderr_text();
  // The warning is in the log, in its format.
  EXPECT_NE(node.stderr_text().find("warning tessarin::node_program: unknown key `listners`, did you mean `listeners`?"),
            std::string::npos)
      << node.stderr_text();

  EXPECT_EQ(node.call("patch_config", R"({"patch":{"hostname":"renamed"}})").out, "{}\n");
  EXPECT_NE(node.call("get_config").out.find("\"hostname\":\"renamed\""), std::string::npos);
  const auto refused = test::capture(node_bin() + " call --control " + node.control().string() +
                                         " patch_config '{\"hostname\":\"x\"}'",
                                     true);
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.out.find("no patch given"), std::string::npos) << refused.out;

  const auto status = test::capture(node_bin() + " status --control " + node.control().string());
  EXPECT_EQ(status.status, 0);
  EXPECT_NE(status.out.find("node renamed (peer id "), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("  address:   10.150.0.1/24\n"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("no peers"), std::string::npos) << status.out;
  for (const char* verb : {"peers", "routes"}) {
    EXPECT_EQ(test::capture(node_bin() + " " + verb + " --control " + node.control().string()).status, 0) << verb;
  }

  EXPECT_EQ(node.terminate(SIGHUP), 0) << node.stderr_text();
  EXPECT_FALSE(std::filesystem::exists(node.control()));
}

// Without the right to create the adapter the start fails, and says what
// would let it start.
TEST_F(NodeCliNs, AdapterWithoutTheRightNamesTheWayOut) {
  std::filesystem::create_directories(kWorkDir);
  const auto config = kWorkDir / "no-right.toml";
  const auto err = kWorkDir / "no-right.err";
  std::ofstream(config) << fleet_node_toml("no-right", "10.150.0.1/24", "listeners = []");
  const std::string node = node_bin() + " run --config " + config.string() + " --control " +
                           (kWorkDir / "no-right.sock").string();
  // `timeout` bounds a node that would start instead (exit 124).
  const int status = std::system(("ip netns exec " + ns.name() + " capsh --drop=cap_net_admin -- -c 'exec timeout 30 " +
                                  node + "' >/dev/null 2>" + err.string())
                                     .c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1) << read_file(err);
  for (const char* s : {"TUNSETIFF failed: Operation not permitted", "CAP_NET_ADMIN", "`no_tun = true` under [flags]"})
    EXPECT_NE(read_file(err).find(s), std::string::npos) << s << " in:\n" << read_file(err);
}

// ns "a" 10.78.0.1 <-veth-> ns "b" 10.78.0.2
struct TwoNs : ::testing::Test {
  TestNetns a{"tsc-a-" + std::to_string(::getpid())};
  TestNetns b{"tsc-b-" + std::to_string(::getpid())};
  void SetUp() override {
    ASSERT_TRUE(a.ok() && b.ok());
    ASSERT_EQ(test::sh(a.ip() + "link add va type veth peer name vb netns " + b.name()), 0);
    ASSERT_EQ(test::sh(a.ip() + "addr add 10.78.0.1/24 dev va"), 0);
    ASSERT_EQ(test::sh(b.ip() + "addr add 10.78.0.2/24 dev vb"), 0);
    ASSERT_EQ(test::sh(a.ip() + "link set va up"), 0);
    ASSERT_EQ(test::sh(b.ip() + "link set vb up"), 0);
  }
};

TEST_F(TwoNs, TwoMembersWithOneAddressBothSaySo) {
  NodeProcess one("dup-one", a.name(),
                  fleet_node_toml("dup-one", "10.144.0.1/24", "listeners = [\"tcp://0.0.0.0:11010\"]\n[flags]\nno_tun = true"));
  NodeProcess two("dup-two", b.name(),
                  fleet_node_toml("dup-two", "10.144.0.1/24",
                                  "listeners = []\n[[peer]]\nuri = \"tcp://10.78.0.1:11010\"\n[flags]\nno_tun = true"));
  auto one_info = one.wait_running_info();
  auto two_info = two.wait_running_info();
  ASSERT_FALSE(one_info.is_null() || two_info.is_null()) << one.stderr_text() << two.stderr_text();
  const auto one_id = one_info["my_node_info"]["peer_id"].get<uint64_t>();
  const auto two_id = two_info["my_node_info"]["peer_id"].get<uint64_t>();
  struct Side {
    NodeProcess& node;
    std::string other;
    uint64_t other_id;
  };
  for (Side s : {Side{one, "dup-two", two_id}, Side{two, "dup-one", one_id}}) {
    SCOPED_TRACE(s.other);
    const std::string warning = "virtual address 10.144.0.1 is also announced by " + s.other + " (peer id " +
                                std::to_string(s.other_id) + ")";
    EXPECT_TRUE(eventually([&] { return s.node.stderr_text().find(warning) != std::string::npos; }))
        << s.node.stderr_text();
    auto info = s.node.wait_running_info();
    ASSERT_EQ(info["address_conflicts"].size(), 1u) << info.dump();
    EXPECT_EQ(info["address_conflicts"][0]["peer_id"].get<uint64_t>(), s.other_id);
    EXPECT_EQ(info["address_conflicts"][0]["hostname"], s.other);
    const auto status = test::capture(node_bin() + " status --control " + s.node.control().string());
    EXPECT_NE(status.out.find("warning:   address 10.144.0.1 is also announced by " + s.other), std::string::npos)
        << status.out;
  }
}

}  // namespace
}  // namespace tessarin::e2e
