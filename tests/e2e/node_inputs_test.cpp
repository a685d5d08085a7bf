// The node program's own inputs: its configuration path, its configured
// peers and what arrives on its control socket. A bad input gives its error
// and an exit status, or an error answer; it never takes the node down.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdlib>
#include <iostream>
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
  // A configuration fault, as a refused value is.
  EXPECT_EQ(exit_status(node), 2) << node.stderr_text();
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

// A connection to the control socket that sends nothing; -1 on failure.
int idle_control_connection(const std::filesystem::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

size_t open_fds(pid_t pid) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// User and system CPU ticks of a process so far.
long cpu_ticks(pid_t pid) {
  std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/stat"));
  std::string field;
  long ticks = 0;
  for (int i = 1; in >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stol(field);
  }
  return ticks;
}

// Idle callers take no more than their share: with 1,200 connections that
// send nothing held open, `info` is still answered, both where the node's
// connection cap is what holds them off (the usual descriptor limit) and
// where the node runs out of descriptors first.
TEST_F(NodeInputs, IdleControlConnectionsDoNotLockTheOwnerOut) {
  rlimit mine{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &mine), 0);
  ASSERT_GE(mine.rlim_max, rlim_t{1400}) << "the test holds 1,200 connections";
  mine.rlim_cur = mine.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &mine), 0);
  std::optional<size_t> baseline;  // the node's own descriptors, from the first case
  for (const char* name : {"at the connection cap", "out of descriptors"}) {
    SCOPED_TRACE(name);
    NodeProcess node(std::string("idle-") + (baseline ? "fds" : "cap"), ns.name(),
                     quiet_node(baseline ? "idle-fds" : "idle-cap"));
    ASSERT_FALSE(node.wait_running_info().is_null()) << node.stderr_text();
    const pid_t pid = node.pid();
    if (!baseline) baseline = open_fds(pid);
    // The usual limit, or a few descriptors more than the node holds; as its
    // hard limit too, so that the node cannot raise it.
    rlimit node_limit{};
    node_limit.rlim_cur = node_limit.rlim_max = name == std::string("out of descriptors") ? *baseline + 24 : 1024;
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &node_limit, nullptr), 0);

    std::vector<int> idle;
    for (int i = 0; i < 1200; ++i) {
      const int fd = idle_control_connection(node.control());
      ASSERT_GE(fd, 0) << i;
      idle.push_back(fd);
    }
    const long ticks_before = cpu_ticks(pid);
    const auto start = std::chrono::steady_clock::now();
    const std::string answer = control_exchange(node.control(), "{\"method\":\"running_info\"}\n");
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long ticks = cpu_ticks(pid) - ticks_before;
    std::cout << name << ": info answered in " << took.count() << " ms with 1,200 idle connections held; "
              << ticks << " CPU ticks over the next 2 s; node holds " << open_fds(pid) << " descriptors"
              << std::endl;
    auto j = nlohmann::json::parse(answer, nullptr, false);
    ASSERT_TRUE(j.is_object()) << answer;
    EXPECT_EQ(j["ok"], true) << answer.substr(0, 200);
    for (int fd : idle) ::close(fd);
    EXPECT_FALSE(node.wait_running_info().is_null());
    EXPECT_EQ(node.terminate(), 0) << node.stderr_text();
  }
}

}  // namespace
}  // namespace tessarin::e2e
