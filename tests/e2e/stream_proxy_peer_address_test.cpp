// TCP and UDP to a peer's own virtual address with a stream proxy (QUIC,
// KCP, or the desktop program's flags against a node with the defaults),
// both ways between two node programs in namespaces; and what the peer's
// ACL or its firewall on the adapter refuses stays refused.
// Readiness is polled; nothing asserts on how long a step took.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lab_services.h"
#include "node_process.h"

namespace tessarin::e2e {
namespace {

using namespace std::chrono_literals;
using test::TestNetns;

constexpr uint16_t kTcpOpen = 5301, kTcpAclRefused = 5302, kTcpFirewalled = 5304;
constexpr uint16_t kUdpOpen = 5401, kUdpAclRefused = 5402;
const std::string kA = "10.157.0.1", kB = "10.157.0.2";
const std::string kDesktopFlags =
    "latency_first = true\nenable_quic_proxy = true\nenable_udp_broadcast_relay = true\nbind_device = true\n";

// Echo services on every port the test tries, so that a refusal is the
// ACL's or the firewall's and not a closed port's.
class EchoServices {
 public:
  explicit EchoServices(const TestNetns& ns) : services_(ns, make()) {}
  bool ok() const { return services_.ok(); }

 private:
  static std::vector<NsServices::Service> make() {
    std::vector<NsServices::Service> s;
    for (uint16_t port : {kTcpOpen, kTcpAclRefused, kTcpFirewalled}) {
      s.push_back({[port] { return bound_socket(SOCK_STREAM, port); }, tcp_echo});
    }
    for (uint16_t port : {kUdpOpen, kUdpAclRefused}) {
      s.push_back({[port] { return bound_socket(SOCK_DGRAM, port); }, udp_echo});
    }
    return s;
  }
  static void tcp_echo(int fd) {
    const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    set_timeout(c, 5);
    char buf[256];
    const ssize_t n = ::recv(c, buf, sizeof buf, 0);
    if (n > 0) (void)::send(c, buf, size_t(n), MSG_NOSIGNAL);
    ::close(c);
  }
  static void udp_echo(int fd) {
    char buf[256];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n > 0) (void)::sendto(fd, buf, size_t(n), 0, reinterpret_cast<sockaddr*>(&from), len);
  }

  NsServices services_;
};

// Whether a message sent from inside `ns` to `addr`:`port` comes back, each
// step bounded by `wait` seconds (a bound on a hung path, not a measure).
bool echoes(const TestNetns& ns, int type, const std::string& addr, uint16_t port, int wait = 3) {
  const std::string msg = "hello " + addr + ":" + std::to_string(port);
  std::string got(msg.size(), '\0');
  bool ok = false;
  ns.run_inside([&] {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    set_timeout(fd, wait);
    auto to = sa(addr, port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
        ::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL) == ssize_t(msg.size())) {
      ok = ::recv(fd, got.data(), got.size(), MSG_WAITALL) == ssize_t(msg.size()) && got == msg;
    }
    ::close(fd);
  });
  return ok;
}

// ns "a" 10.91.0.1 <-veth-> ns "b" 10.91.0.2; b admits TCP 5301 and 5304 and
// UDP 5401 by its ACL, and its host's firewall drops TCP 5304 from its
// adapter (b leaves that firewall as the host set it: by default a node
// admits its adapter in the host's chains).
struct PeerAddressLab : ::testing::Test {
  const std::string pid = std::to_string(::getpid());
  TestNetns a{"spa-a-" + pid}, b{"spa-b-" + pid};

  void SetUp() override {
    if (test::sh("nft --version") != 0) GTEST_SKIP() << "needs nft";
    ASSERT_TRUE(a.ok() && b.ok());
    join_veth(a, b, "10.91.0.", "spa1", "spb1");
    const std::string nft = "ip netns exec " + b.name() + " nft ";
    for (const std::string& step : {
             nft + "add table inet spafw",
             nft + "'add chain inet spafw input { type filter hook input priority 0; policy accept; }'",
             nft + "add rule inet spafw input iifname spab0 tcp dport " + std::to_string(kTcpFirewalled) + " drop",
         }) {
      ASSERT_EQ(test::sh(step), 0) << step;
    }
  }

  static std::string a_toml(const std::string& flags) {
    return fleet_node_toml("spa-a", kA + "/24",
                           "listeners = [\"tcp://0.0.0.0:11010\"]\n[flags]\ndev_name = \"spaa0\"\n" + flags);
  }
  static std::string b_toml(const std::string& flags) {
    return fleet_node_toml("spa-b", kB + "/24",
                           "listeners = []\ntcp_whitelist = [\"5301\", \"5304\"]\nudp_whitelist = [\"5401\"]\n"
                           "[[peer]]\nuri = \"tcp://10.91.0.1:11010\"\n[flags]\ndev_name = \"spab0\"\n"
                           "disable_firewall_rules = true\n" +
                               flags);
  }
};

TEST_F(PeerAddressLab, FlowsToAPeersOwnAddressWorkWithStreamProxiesUnderItsRules) {
  EchoServices a_services(a), b_services(b);
  ASSERT_TRUE(a_services.ok() && b_services.ok());
  struct Case {
    const char* name;
    std::string a_flags, b_flags;
  };
  const std::vector<Case> cases = {
      {"quic proxy on both", "enable_quic_proxy = true\n", "enable_quic_proxy = true\n"},
      {"kcp proxy on both", "enable_kcp_proxy = true\n", "enable_kcp_proxy = true\n"},
      {"desktop flags against defaults", kDesktopFlags, ""},
      {"defaults against desktop flags", "", kDesktopFlags},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NodeProcess na("spa-a", a.name(), a_toml(c.a_flags));
    NodeProcess nb("spa-b", b.name(), b_toml(c.b_flags));
    ASSERT_FALSE(wait_for_route(na, kB).is_null()) << na.stderr_text();
    ASSERT_FALSE(wait_for_route(nb, kA).is_null()) << nb.stderr_text();
    const auto logs = [&] { return na.stderr_text() + nb.stderr_text(); };

    // Tried until the path has settled.
    EXPECT_TRUE(eventually([&] { return echoes(a, SOCK_STREAM, kB, kTcpOpen); }, 60s)) << logs();
    EXPECT_TRUE(eventually([&] { return echoes(b, SOCK_STREAM, kA, kTcpOpen); }, 60s)) << logs();
    EXPECT_TRUE(eventually([&] { return echoes(a, SOCK_DGRAM, kB, kUdpOpen, 1); }, 60s)) << logs();
    EXPECT_TRUE(eventually([&] { return echoes(b, SOCK_DGRAM, kA, kUdpOpen, 1); }, 60s)) << logs();

    // The path works now: what does not come back was refused.
    EXPECT_FALSE(echoes(a, SOCK_STREAM, kB, kTcpAclRefused)) << "b's ACL";
    EXPECT_FALSE(echoes(a, SOCK_STREAM, kB, kTcpFirewalled)) << "b's firewall on its adapter";
    EXPECT_FALSE(echoes(a, SOCK_DGRAM, kB, kUdpAclRefused, 1)) << "b's ACL";
    EXPECT_TRUE(echoes(a, SOCK_STREAM, kB, kTcpOpen)) << "still open after the refusals";

    EXPECT_EQ(nb.terminate(), 0) << nb.stderr_text();
    EXPECT_EQ(na.terminate(), 0) << na.stderr_text();
  }
}

}  // namespace
}  // namespace tessarin::e2e
