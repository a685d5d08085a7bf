// Access rules on real traffic between two node programs: an inbound
// default Drop keeps unsolicited traffic out while replies to the node's own
// connections come back, and a TCP port whitelist admits only its ports.
#include <gtest/gtest.h>

#include <thread>


#include "node_process.h"

namespace tessarin::e2e {
namespace {

using test::TestNetns;

// ns "a" 10.81.0.1 <-veth-> ns "b" 10.81.0.2.
struct AclPair : ::testing::Test {
  TestNetns a{"tsa-a-" + std::to_string(::getpid())};
  TestNetns b{"tsa-b-" + std::to_string(::getpid())};

  void SetUp() override {
    ASSERT_TRUE(a.ok() && b.ok());
    ASSERT_EQ(test::sh(a.ip() + "link add va type veth peer name vb netns " + b.name()), 0);
    ASSERT_EQ(test::sh(a.ip() + "addr add 10.81.0.1/24 dev va"), 0);
    ASSERT_EQ(test::sh(b.ip() + "addr add 10.81.0.2/24 dev vb"), 0);
    ASSERT_EQ(test::sh(a.ip() + "link set va up"), 0);
    ASSERT_EQ(test::sh(b.ip() + "link set vb up"), 0);
  }

  // iperf3 servers that never saw their client are still waiting.
  void TearDown() override {
    for (const auto* ns : {&a, &b}) test::sh("ip netns pids " + ns->name() + " | xargs -r kill -9");
  }

  int ping(const TestNetns& from, const std::string& to) {
    return test::sh("ip netns exec " + from.name() + " ping -c 2 -W 2 " + to + " > /dev/null");
  }
  // A TCP connection (iperf3 for 1 s) to `port` on `addr`, served in `to`.
  int tcp(const TestNetns& from, const TestNetns& to, const std::string& addr, int port) {
    const std::string p = std::to_string(port);
    if (test::sh("ip netns exec " + to.name() + " iperf3 -s -1 -D -B " + addr + " -p " + p) != 0) {
      ADD_FAILURE() << "iperf3 server on port " << p << " did not start";
      return -1;
    }
    int status = -1;
    for (int i = 0; i < 5 && status != 0; ++i) {
      status = test::sh("ip netns exec " + from.name() + " iperf3 -c " + addr + " -p " + p +
                        " -t 1 --connect-timeout 2000 > /dev/null 2>&1");
      if (status != 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return status;
  }
};

TEST_F(AclPair, InboundDefaultDropLetsOnlyRepliesIn) {
  const std::string drop_inbound =
      "[acl.acl_v1]\n[[acl.acl_v1.chains]]\nname = \"inbound\"\nchain_type = 1\nenabled = true\ndefault_action = 2\n";
  NodeProcess guarded("guarded", a.name(),
                      fleet_node_toml("guarded", "10.145.0.1/24", "listeners = [\"tcp://0.0.0.0:11010\"]\n" + drop_inbound));
  NodeProcess other("other", b.name(),
                    fleet_node_toml("other", "10.145.0.2/24", "listeners = []\n[[peer]]\nuri = \"tcp://10.81.0.1:11010\""));
  ASSERT_FALSE(wait_for_route(other, "10.145.0.1").is_null()) << other.stderr_text();
  ASSERT_FALSE(wait_for_route(guarded, "10.145.0.2").is_null()) << guarded.stderr_text();

  // Unsolicited pings stay out; the node's own pings' replies come back
  // (in this order: ICMP has no ports, so a reply opens the way for the
  // same flow the other way for a while).
  EXPECT_NE(ping(b, "10.145.0.1"), 0);
  EXPECT_EQ(ping(a, "10.145.0.2"), 0);

  EXPECT_EQ(other.terminate(), 0);
  EXPECT_EQ(guarded.terminate(), 0);
}

TEST_F(AclPair, TcpWhitelistAdmitsOnlyItsPorts) {
  NodeProcess guarded("guarded", a.name(),
                      fleet_node_toml("guarded", "10.145.0.1/24", "listeners = [\"tcp://0.0.0.0:11010\"]\ntcp_whitelist = [\"5301\"]"));
  NodeProcess other("other", b.name(),
                    fleet_node_toml("other", "10.145.0.2/24", "listeners = []\n[[peer]]\nuri = \"tcp://10.81.0.1:11010\""));
  ASSERT_FALSE(wait_for_route(other, "10.145.0.1").is_null()) << other.stderr_text();

  EXPECT_EQ(tcp(b, a, "10.145.0.1", 5301), 0);
  EXPECT_NE(tcp(b, a, "10.145.0.1", 5302), 0);
  EXPECT_EQ(ping(b, "10.145.0.1"), 0);  // the whitelist only concerns TCP and UDP

  EXPECT_EQ(other.terminate(), 0);
  EXPECT_EQ(guarded.terminate(), 0);
}

}  // namespace
}  // namespace tessarin::e2e
