// The adapter's host firewall rules inside namespaces that the test creates:
// a veth end stands in for the adapter, the other end sends to it from a
// second namespace. Needs root and the nft program.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "platform/firewall.h"
#include "support/netns.h"

namespace tessarin::platform {
namespace {

class FirewallNetns : public ::testing::Test {
 protected:
  test::TestNetns host{fmt::format("tsn-fwh-{}", getpid())};
  test::TestNetns peer{fmt::format("tsn-fwp-{}", getpid())};

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    if (test::sh("nft --version") != 0) GTEST_SKIP() << "needs nft";
    ASSERT_TRUE(host.ok() && peer.ok());
    for (const std::string& step :
         {host.ip() + "link add fw0 type veth peer name fw1 netns " + peer.name(),
          host.ip() + "addr add 10.0.9.1/24 dev fw0", host.ip() + "link set fw0 up",
          peer.ip() + "addr add 10.0.9.2/24 dev fw1", peer.ip() + "link set fw1 up",
          // A host firewall that drops what it does not know, and counts the
          // test's datagrams that reach it from fw0.
          "ip netns exec " + host.name() + " nft add table inet hostfw",
          "ip netns exec " + host.name() +
              " nft 'add chain inet hostfw input { type filter hook input priority 0; policy drop; }'",
          "ip netns exec " + host.name() + " nft add rule inet hostfw input iifname fw0 udp dport 7000 counter"}) {
      ASSERT_EQ(test::sh(step), 0) << step;
    }
  }

  std::string ruleset() { return host.capture("nft list ruleset"); }
  bool counted_drop() { return ruleset().find("counter packets 0 ") == std::string::npos; }

  // Sends one datagram from the peer namespace to 10.0.9.1:7000.
  void send_from_peer() {
    ASSERT_TRUE(peer.run_inside([] {
      const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
      ASSERT_GE(s, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(7000);
      ::inet_pton(AF_INET, "10.0.9.1", &to.sin_addr);
      EXPECT_EQ(::sendto(s, "ping", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 4);
      ::close(s);
    }));
  }
};

TEST_F(FirewallNetns, AdapterTrafficIsAdmittedUntilTheRulesAreRemoved) {
  auto fw = make_firewall();
  ASSERT_TRUE(host.run_inside([&] {
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(7000);
    ::inet_pton(AF_INET, "10.0.9.1", &at.sin_addr);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&at), sizeof(at)), 0);
    timeval tv{.tv_sec = 30, .tv_usec = 0};  // only a guard against hanging
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    char buf[16];

    // Admitting twice leaves one rule per chain.
    auto r = fw->admit("fw0", {});
    ASSERT_TRUE(r) << r.error().full_text();
    EXPECT_EQ(*r, 1u);
    ASSERT_TRUE(fw->admit("fw0", {}));
    const std::string listed = ruleset();
    const std::string rule = "iifname \"fw0\" accept comment \"tessarin adapter fw0\"";
    ASSERT_NE(listed.find(rule), std::string::npos) << listed;
    EXPECT_EQ(listed.find(rule), listed.rfind(rule)) << listed;
    // First in the chain, ahead of the host's own rules.
    EXPECT_LT(listed.find(rule), listed.find("udp dport 7000 counter")) << listed;

    send_from_peer();
    EXPECT_EQ(::recv(s, buf, sizeof(buf), 0), 4);
    EXPECT_FALSE(counted_drop());

    ASSERT_TRUE(fw->remove("fw0"));
    ASSERT_TRUE(fw->remove("fw0"));  // nothing left is no error
    EXPECT_EQ(ruleset().find("tessarin adapter"), std::string::npos) << ruleset();

    // Without the rule the host's policy drops it again.
    send_from_peer();
    for (int i = 0; i < 3000 && !counted_drop(); ++i) ::usleep(10'000);
    EXPECT_TRUE(counted_drop()) << ruleset();
    EXPECT_EQ(::recv(s, buf, sizeof(buf), MSG_DONTWAIT), -1);
    ::close(s);
  }));
}

TEST_F(FirewallNetns, NoFilteringChainsMeansNothingIsAdded) {
  ASSERT_EQ(test::sh("ip netns exec " + host.name() + " nft flush ruleset"), 0);
  auto fw = make_firewall();
  ASSERT_TRUE(host.run_inside([&] {
    auto r = fw->admit("fw0", {.forward = true});
    ASSERT_TRUE(r) << r.error().full_text();
    EXPECT_EQ(*r, 0u);
  }));
  EXPECT_EQ(ruleset().find("tessarin"), std::string::npos);
}

}  // namespace
}  // namespace tessarin::platform
