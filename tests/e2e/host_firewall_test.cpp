// The node's step in the host firewall, with node programs in namespaces. "r"
// proxies its LAN (host "h") by the system's own forwarding, on a host whose
// firewall forwards nothing by default. The node admits its adapter's
// traffic in the forward chain, so "l" reaches h; with
// `disable_firewall_rules` it leaves the host's rules alone and h stays
// out of reach.
#include <gtest/gtest.h>

#include "node_process.h"

namespace tessarin::e2e {
namespace {

using test::TestNetns;

// Mesh link 10.88.0.0/24 (l .1, r .2); r's LAN 10.89.0.0/24 (r .1, h .2).
struct HostFirewall : ::testing::Test {
  const std::string pid = std::to_string(::getpid());
  TestNetns l{"thf-l-" + pid}, r{"thf-r-" + pid}, h{"thf-h-" + pid};
  void SetUp() override {
    if (test::sh("nft --version") != 0) GTEST_SKIP() << "needs nft";
    ASSERT_TRUE(l.ok() && r.ok() && h.ok());
    join_veth(l, r, "10.88.0.", "thf1n", "thf1f");
    join_veth(r, h, "10.89.0.", "thf2n", "thf2f");
    for (const std::string& step : {
             h.ip() + "route add default via 10.89.0.1",
             "ip netns exec " + r.name() + " sysctl -w net.ipv4.ip_forward=1",
             "ip netns exec " + r.name() + " nft add table inet hostfw",
             "ip netns exec " + r.name() +
                 " nft 'add chain inet hostfw forward { type filter hook forward priority 0; policy drop; }'",
             // Counts what comes from r's adapter before the policy drops it.
             "ip netns exec " + r.name() + " nft add rule inet hostfw forward iifname thfr0 counter",
         }) {
      ASSERT_EQ(test::sh(step), 0) << step;
    }
  }

  std::string ruleset() { return r.capture("nft list ruleset"); }
};

TEST_F(HostFirewall, ForwardChainAdmitsTheAdapterUnlessTurnedOff) {
  struct Case {
    const char* name;
    std::string flags;
    bool reaches;
  };
  const std::vector<Case> cases = {
      {"rules turned off", "disable_firewall_rules = true\n", false},
      {"default", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NodeProcess left("left", l.name(),
                     fleet_node_toml("left", "10.147.0.1/24",
                                     "listeners = [\"tcp://0.0.0.0:11010\"]\n[flags]\ndev_name = \"thfl0\""));
    NodeProcess right("right", r.name(),
                      fleet_node_toml("right", "10.147.0.2/24",
                                      "listeners = []\n[[peer]]\nuri = \"tcp://10.88.0.1:11010\"\n"
                                      "[[proxy_network]]\ncidr = \"10.89.0.0/24\"\n"
                                      "[flags]\ndev_name = \"thfr0\"\nproxy_forward_by_system = true\n" +
                                          c.flags));
    ASSERT_FALSE(wait_for_route(left, "10.147.0.2").is_null()) << left.stderr_text();
    ASSERT_FALSE(wait_for_route(right, "10.147.0.1").is_null()) << right.stderr_text();
    // The mesh itself works either way.
    ASSERT_TRUE(pings(l.name(), "10.147.0.2")) << right.stderr_text();
    const std::string rules = ruleset();
    if (c.reaches) {
      EXPECT_NE(rules.find("iifname \"thfr0\" accept comment \"tessarin adapter thfr0\""), std::string::npos) << rules;
      EXPECT_NE(rules.find("oifname \"thfr0\" accept comment \"tessarin adapter thfr0\""), std::string::npos) << rules;
      EXPECT_TRUE(pings(l.name(), "10.89.0.2")) << rules;
    } else {
      EXPECT_EQ(rules.find("tessarin"), std::string::npos) << rules;
      // l routes r's LAN through the mesh once r's proxy route has arrived;
      // until then a ping fails at l and proves nothing.
      ASSERT_TRUE(eventually([&] { return l.capture("ip route").find("10.89.0.0/24") != std::string::npos; }))
          << l.capture("ip route");
      // The pings get as far as r's forward chain, and no further.
      bool dropped = false;
      for (int i = 0; i < 15 && !dropped; ++i) {
        EXPECT_NE(test::sh("ip netns exec " + l.name() + " ping -c 1 -W 2 10.89.0.2"), 0);
        dropped = ruleset().find("counter packets 0 ") == std::string::npos;
      }
      EXPECT_TRUE(dropped) << ruleset();
    }
    EXPECT_EQ(right.terminate(), 0) << right.stderr_text();
    EXPECT_EQ(left.terminate(), 0) << left.stderr_text();
    // Stopping takes the node's rules out again.
    EXPECT_EQ(ruleset().find("tessarin"), std::string::npos) << ruleset();
  }
}

}  // namespace
}  // namespace tessarin::e2e
