// Data across the virtual network: two nodes joined directly, and two nodes
// that reach each other only through a relay. Ping and a 10-second iperf3
// run between the adapters; the relayed pair sees its route go through the
// relay.
#include <gtest/gtest.h>

#include <thread>


#include "node_process.h"

namespace tessarin::e2e {
namespace {

using test::TestNetns;

// Links "relay" to each of the other namespaces with its own veth pair:
// relay 10.80.<i>.1 <-> 10.80.<i>.2 in the i-th namespace (i from 1).
struct Star : ::testing::Test {
  TestNetns relay{"tsm-r-" + std::to_string(::getpid())};
  TestNetns left{"tsm-l-" + std::to_string(::getpid())};
  TestNetns right{"tsm-x-" + std::to_string(::getpid())};

  void SetUp() override {
    ASSERT_TRUE(relay.ok() && left.ok() && right.ok());
    link(left, 1);
    link(right, 2);
  }

  void link(const TestNetns& ns, int i) {
    const auto n = std::to_string(i);
    join_veth(relay, ns, "10.80." + n + ".", "vr" + n, "vo" + n);
  }
};

// Ping, then iperf3 for 10 s, from `from` to `addr`, with the server in `to`.
void carry_traffic(const TestNetns& from, const TestNetns& to, const std::string& addr) {
  EXPECT_EQ(test::sh("ip netns exec " + from.name() + " ping -c 3 -W 2 " + addr), 0);
  ASSERT_EQ(test::sh("ip netns exec " + to.name() + " iperf3 -s -1 -D -B " + addr), 0);
  int status = -1;
  for (int i = 0; i < 50 && status != 0; ++i) {  // until the server listens
    status = test::sh("ip netns exec " + from.name() + " iperf3 -c " + addr + " -t 10 > /dev/null");
    if (status != 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(status, 0);
}

TEST_F(Star, TwoNodesCarryTrafficDirectly) {
  NodeProcess server("server", relay.name(), fleet_node_toml("server", "10.144.0.1/24", "listeners = [\"tcp://0.0.0.0:11010\"]"));
  NodeProcess client("client", left.name(),
                     fleet_node_toml("client", "10.144.0.2/24", "listeners = []\n[[peer]]\nuri = \"tcp://10.80.1.1:11010\""));
  auto route = wait_for_route(client, "10.144.0.1");
  ASSERT_FALSE(route.is_null()) << client.stderr_text();
  EXPECT_EQ(route["next_hop_peer_id"], route["peer_id"]);

  carry_traffic(left, relay, "10.144.0.1");

  EXPECT_EQ(client.terminate(), 0) << client.stderr_text();
  EXPECT_EQ(server.terminate(), 0) << server.stderr_text();
}

TEST_F(Star, TwoNodesCarryTrafficThroughARelay) {
  NodeProcess hub("hub", relay.name(), fleet_node_toml("hub", "10.144.0.1/24", "listeners = [\"tcp://0.0.0.0:11010\"]"));
  NodeProcess vehicle("vehicle", left.name(),
                      fleet_node_toml("vehicle", "10.144.0.2/24", "listeners = []\n[[peer]]\nuri = \"tcp://10.80.1.1:11010\""));
  NodeProcess diag("diag", right.name(),
                   fleet_node_toml("diag", "10.144.0.3/24", "listeners = []\n[[peer]]\nuri = \"tcp://10.80.2.1:11010\""));
  auto hub_info = hub.wait_running_info();
  ASSERT_FALSE(hub_info.is_null()) << hub.stderr_text();
  const auto hub_id = hub_info["my_node_info"]["peer_id"];

  // The two ends never meet directly (neither listens): the hub carries
  // their traffic.
  auto route = wait_for_route(diag, "10.144.0.2");
  ASSERT_FALSE(route.is_null()) << diag.stderr_text();
  EXPECT_EQ(route["next_hop_peer_id"], hub_id);

  carry_traffic(right, left, "10.144.0.2");

  EXPECT_EQ(diag.terminate(), 0) << diag.stderr_text();
  EXPECT_EQ(vehicle.terminate(), 0) << vehicle.stderr_text();
  EXPECT_EQ(hub.terminate(), 0) << hub.stderr_text();
  // Peers leaving and clean stops are normal events.
  for (const auto* n : {&hub, &vehicle, &diag}) EXPECT_EQ(error_lines(n->stderr_text()), "");
}

}  // namespace
}  // namespace tessarin::e2e
