// The node program's own inputs: its configuration path, its configured
// peers and what arrives on its control socket. A bad input gives its error
// and an exit status, or an error answer; it never takes the node down.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <thread>

#include "node_process.h"

namespace tessarin::e2e {
namespace {

using test::TestNetns;

struct NodeInputs : ::testing::Test {
  TestNetns ns{"tsi-" + std::to_string(::getpid())};
  void SetUp() override { ASSERT_TRUE(ns.ok()); }
};

// The exit status once the process has ended; none when it still runs after
// about half a minute (a bound against a node that never stops, not a
// measurement).
std::optional<int> exit_status(NodeProcess& node) {
  for (int i = 0; i < 300; ++i) {
    if (node.has_exited()) return node.wait_exit();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return std::nullopt;
}

std::string quiet_node(const std::string& name, const std::string& extra = "") {
  return fleet_node_toml(name, "10.150.0.1/24", "listeners = []\n" + extra + "\n[flags]\nno_tun = true");
}

TEST_F(NodeInputs, ConfigurationPathThatIsADirectoryIsRefused) {
  std::filesystem::create_directories(kWorkDir);
  const auto err = kWorkDir / "dir-config.err";
  // `timeout` bounds a node that would start instead (exit 124).
  const int status = std::system(("ip netns exec " + ns.name() + " timeout 30 " + TESSARIN_NODE_BIN + " run --config " +
                                   kWorkDir.string() + " --control " + (kWorkDir / "dir-config.sock").string() +
                                   " >/dev/null 2>" + err.string())
                                      .c_str());
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2) << read_file(err);
  EXPECT_NE(read_file(err).find("is a directory"), std::string::npos) << read_file(err);
}

TEST_F(NodeInputs, PeerUrlOfAnUnsupportedSchemeFailsTheStart) {
  NodeProcess node("bad-peer", ns.name(),
                   fleet_node_toml("bad-peer", "10.150.0.1/24",
                                   "listeners = []\n[[peer]]\nuri = \"smtp://10.150.9.9:25\"\n[flags]\nno_tun = true"));
  ASSERT_TRUE(node.spawned());
  EXPECT_EQ(exit_status(node), 1) << node.stderr_text();
  EXPECT_NE(node.stderr_text().find("unsupported peer url: smtp://10.150.9.9:25"), std::string::npos)
      << node.stderr_text();
}

// Each request is refused with its error; the node answers the next one.
TEST_F(NodeInputs, MalformedControlRequestsGetAnErrorAndTheNodeLivesOn) {
  NodeProcess node("inputs", ns.name(), quiet_node("inputs"));
  ASSERT_FALSE(node.wait_running_info().is_null()) << node.stderr_text();
  // 200 KB nested 100,000 deep, and as deep as a request may be long.
  auto nested = [](size_t depth) {
    return R"({"method":"list_peer","params":)" + std::string(depth, '[') + std::string(depth, ']') + "}\n";
  };
  struct Case {
    const char* name;
    std::string request;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"nested 100000 deep", nested(100000), "invalid request: nested deeper than 64 levels"},
      {"nested 500000 deep", nested(500000), "invalid request: nested deeper than 64 levels"},
      {"nested 65 deep", nested(65), "invalid request: nested deeper than 64 levels"},
      {"null patch parameters", R"({"method":"patch_config","params":null})"
                                "\n",
       "Invalid packet: json error: invalid type: null, expected struct PatchConfigRequest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answer = control_exchange(node.control(), c.request);
    auto j = nlohmann::json::parse(answer, nullptr, false);
    ASSERT_TRUE(j.is_object()) << answer;
    EXPECT_EQ(j["ok"], false) << answer;
    EXPECT_EQ(j["error"], c.error) << answer;
    ASSERT_FALSE(node.has_exited()) << node.stderr_text();
    EXPECT_FALSE(node.wait_running_info().is_null());
  }
  EXPECT_EQ(node.terminate(), 0) << node.stderr_text();
}

}  // namespace
}  // namespace tessarin::e2e
