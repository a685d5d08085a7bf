// Route sync between node programs over TCP: three nodes in a line (each end
// reaches only the middle one), routes converge through the middle, and once
// the middle process is killed both ends drop its routes and the routes
// through it.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "node_process.h"

namespace tessarin::e2e {
namespace {

using test::TestNetns;

struct Line : ::testing::Test {
  TestNetns mid{"trt-m-" + std::to_string(::getpid())};
  TestNetns left{"trt-l-" + std::to_string(::getpid())};
  TestNetns right{"trt-r-" + std::to_string(::getpid())};

  void SetUp() override {
    ASSERT_TRUE(mid.ok() && left.ok() && right.ok());
    link(left, 1);
    link(right, 2);
  }

  // mid 10.81.<i>.1 <-> 10.81.<i>.2 in `ns`; namespaces do not forward, so
  // the ends never reach each other directly.
  void link(const TestNetns& ns, int i) {
    const auto n = std::to_string(i);
    join_veth(mid, ns, "10.81." + n + ".", "trm" + n, "tro" + n);
  }
};

std::string end_toml(const std::string& name, const std::string& ipv4, int i) {
  return fleet_node_toml(name, ipv4,
                         "listeners = []\n[[peer]]\nuri = \"tcp://10.81." + std::to_string(i) +
                             ".1:11010\"\n[flags]\nno_tun = true");
}

// Peer ids of the node's routes; absent when the node ended.
std::optional<std::set<std::uint64_t>> route_peers(NodeProcess& node) {
  auto info = node.wait_running_info();
  if (info.is_null()) return std::nullopt;
  std::set<std::uint64_t> out;
  for (const auto& r : info["routes"]) out.insert(r["peer_id"].get<std::uint64_t>());
  return out;
}

TEST_F(Line, RoutesConvergeAndGoWithTheMiddleNode) {
  NodeProcess middle("trt-mid", mid.name(),
                     fleet_node_toml("trt-mid", "10.145.0.1/24",
                                     "listeners = [\"tcp://0.0.0.0:11010\"]\n[flags]\nno_tun = true"));
  NodeProcess a("trt-a", left.name(), end_toml("trt-a", "10.145.0.2/24", 1));

  // Two processes: a direct route each way.
  auto to_mid = wait_for_route(a, "10.145.0.1");
  ASSERT_FALSE(to_mid.is_null()) << a.stderr_text();
  EXPECT_EQ(to_mid["next_hop_peer_id"], to_mid["peer_id"]);
  EXPECT_EQ(to_mid["cost"], 1);
  const auto mid_id = to_mid["peer_id"].get<std::uint64_t>();
  ASSERT_FALSE(wait_for_route(middle, "10.145.0.2").is_null()) << middle.stderr_text();

  // Three: the ends reach each other through the middle.
  NodeProcess c("trt-c", right.name(), end_toml("trt-c", "10.145.0.3/24", 2));
  auto a_to_c = wait_for_route(a, "10.145.0.3");
  ASSERT_FALSE(a_to_c.is_null()) << a.stderr_text();
  EXPECT_EQ(a_to_c["next_hop_peer_id"].get<std::uint64_t>(), mid_id);
  EXPECT_EQ(a_to_c["cost"], 2);
  auto c_to_a = wait_for_route(c, "10.145.0.2");
  ASSERT_FALSE(c_to_a.is_null()) << c.stderr_text();
  EXPECT_EQ(c_to_a["next_hop_peer_id"].get<std::uint64_t>(), mid_id);

  middle.terminate(SIGKILL);
  // Both ends lose every route well within the 60 s expiry (polled; the
  // bound only guards against a hung run).
  auto emptied = [](NodeProcess& n) {
    for (int i = 0; i < 900; ++i) {
      auto peers = route_peers(n);
      if (!peers) return false;
      if (peers->empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  };
  EXPECT_TRUE(emptied(a)) << a.stderr_text();
  EXPECT_TRUE(emptied(c)) << c.stderr_text();

  EXPECT_EQ(a.terminate(), 0) << a.stderr_text();
  EXPECT_EQ(c.terminate(), 0) << c.stderr_text();
}

}  // namespace
}  // namespace tessarin::e2e
