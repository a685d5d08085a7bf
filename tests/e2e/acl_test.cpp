// Access rules on real traffic between two node programs: an inbound
// default Drop keeps unsolicited traffic out while replies to the node's own
// connections come back, and a TCP port whitelist admits only its ports.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "node_process.h"
#include "support/packets.h"

namespace tessarin::e2e {
namespace {

using test::TestNetns;

// One IPv4 packet carrying `payload` (bytes of a TCP segment), with the
// fragment fields given.
std::vector<uint8_t> ipv4_piece(const std::string& src, const std::string& dst, uint16_t id, uint16_t offset_units,
                                bool more, std::span<const uint8_t> payload) {
  const auto fragment = static_cast<uint16_t>((more ? 0x2000 : 0) | offset_units);
  return test::ipv4_packet({src, dst, IPPROTO_TCP, id, fragment, /*header_checksum=*/true}, payload);
}

// A TCP SYN sent from a raw socket inside namespace `ns`, whole or as two
// IPv4 fragments (the first holding 8 bytes of the TCP header: ports and
// sequence number). Whether anything comes back from the port: a SYN-ACK or
// a reset, within two seconds.
bool syn_answered(const test::TestNetns& ns, const std::string& from, const std::string& to, uint16_t sport,
                  uint16_t dport, bool fragmented, uint16_t id) {
  bool answered = false;
  const bool entered = ns.run_inside([&] {
    in_addr dst{};
    ::inet_pton(AF_INET, to.c_str(), &dst);
    // The segment with its checksum, taken from the whole packet.
    auto whole = test::ipv4_packet(
        {from, to, IPPROTO_TCP},
        test::tcp_segment({.src_port = sport, .dst_port = dport, .seq = 1, .flags = test::kTcpSyn, .window = 0xfa00}));
    test::fill_transport_checksum(whole);
    const std::vector<uint8_t> tcp(whole.begin() + 20, whole.end());

    const int rx = ::socket(AF_INET, SOCK_RAW, IPPROTO_TCP);
    const int tx = ::socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
    ASSERT_GE(rx, 0);
    ASSERT_GE(tx, 0);
    timeval tv{.tv_sec = 0, .tv_usec = 200000};
    ::setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr = dst;
    std::vector<std::vector<uint8_t>> pieces;
    if (fragmented) {
      pieces.push_back(ipv4_piece(from, to, id, 0, true, std::span(tcp).first(8)));
      pieces.push_back(ipv4_piece(from, to, id, 1, false, std::span(tcp).subspan(8)));
    } else {
      pieces.push_back(ipv4_piece(from, to, id, 0, false, tcp));
    }
    for (const auto& p : pieces) {
      EXPECT_EQ(::sendto(tx, p.data(), p.size(), 0, reinterpret_cast<const sockaddr*>(&sa), sizeof sa),
                ssize_t(p.size()));
    }
    // A bound on the wait for a reply, not a measurement.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    std::array<uint8_t, 2048> buf;
    while (!answered && std::chrono::steady_clock::now() < until) {
      const ssize_t n = ::recv(rx, buf.data(), buf.size(), 0);
      if (n < 40) continue;
      const size_t ihl = size_t(buf[0] & 0x0f) * 4;
      if (size_t(n) < ihl + 4 || std::memcmp(&buf[12], &dst, 4) != 0) continue;
      const uint16_t reply_sport = uint16_t(buf[ihl] << 8 | buf[ihl + 1]);
      const uint16_t reply_dport = uint16_t(buf[ihl + 2] << 8 | buf[ihl + 3]);
      answered = reply_sport == dport && reply_dport == sport;
    }
    ::close(rx);
    ::close(tx);
  });
  EXPECT_TRUE(entered);
  return answered;
}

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

// The port whitelist holds for a SYN cut in two fragments: the first piece
// carries the ports, the second follows its verdict.
TEST_F(AclPair, TcpWhitelistHoldsForFragmentedSyns) {
  NodeProcess guarded("guarded", a.name(),
                      fleet_node_toml("guarded", "10.145.0.1/24", "listeners = [\"tcp://0.0.0.0:11010\"]\ntcp_whitelist = [\"5301\"]"));
  NodeProcess other("other", b.name(),
                    fleet_node_toml("other", "10.145.0.2/24", "listeners = []\n[[peer]]\nuri = \"tcp://10.81.0.1:11010\""));
  ASSERT_FALSE(wait_for_route(other, "10.145.0.1").is_null()) << other.stderr_text();
  ASSERT_FALSE(wait_for_route(guarded, "10.145.0.2").is_null()) << guarded.stderr_text();

  // Pieces reach the far host and are put together there (no listener on
  // 5301: a reset answers). Tried a few times while the path settles.
  bool control = false;
  for (uint16_t i = 0; i < 5 && !control; ++i) {
    control = syn_answered(b, "10.145.0.2", "10.145.0.1", uint16_t(41000 + i), 5301, true, uint16_t(100 + i));
  }
  EXPECT_TRUE(control);
  EXPECT_FALSE(syn_answered(b, "10.145.0.2", "10.145.0.1", 42000, 5302, false, 200));
  EXPECT_FALSE(syn_answered(b, "10.145.0.2", "10.145.0.1", 42001, 5302, true, 201));

  EXPECT_EQ(other.terminate(), 0);
  EXPECT_EQ(guarded.terminate(), 0);
}

// A packet from the mesh for one of the host's other addresses is for this
// node: the inbound chain judges it, not the forward chain. "other" sends
// everything outside the mesh to "guarded" as its exit node.
TEST_F(AclPair, InboundChainCoversEveryAddressOfTheHost) {
  ASSERT_EQ(test::sh(a.ip() + "addr add 10.83.0.1/32 dev lo"), 0);
  ASSERT_EQ(test::sh(a.ip() + "addr add 10.83.0.2/32 dev lo"), 0);
  const std::string inbound =
      "[acl.acl_v1]\n[[acl.acl_v1.chains]]\nname = \"inbound\"\nchain_type = 1\nenabled = true\ndefault_action = 2\n"
      "[[acl.acl_v1.chains.rules]]\nname = \"ping_one\"\npriority = 10\nenabled = true\nprotocol = 3\n"
      "destination_ips = [\"10.83.0.1\"]\naction = 1\n";
  NodeProcess guarded("guarded", a.name(),
                      fleet_node_toml("guarded", "10.145.0.1/24", "listeners = [\"tcp://0.0.0.0:11010\"]\n" + inbound));
  NodeProcess other("other", b.name(),
                    fleet_node_toml("other", "10.145.0.2/24",
                                    "listeners = []\nexit_nodes = [\"10.145.0.1\"]\n[[peer]]\nuri = \"tcp://10.81.0.1:11010\"\n"
                                    "[flags]\ndev_name = \"tsaexit0\""));
  ASSERT_FALSE(wait_for_route(other, "10.145.0.1").is_null()) << other.stderr_text();
  ASSERT_FALSE(wait_for_route(guarded, "10.145.0.2").is_null()) << guarded.stderr_text();
  ASSERT_EQ(test::sh(b.ip() + "route add 10.83.0.0/24 dev tsaexit0"), 0);

  EXPECT_TRUE(pings(b.name(), "10.83.0.1"));  // the inbound rule admits it
  EXPECT_NE(ping(b, "10.83.0.2"), 0);         // the inbound default drops it

  EXPECT_EQ(other.terminate(), 0);
  EXPECT_EQ(guarded.terminate(), 0);
}

}  // namespace
}  // namespace tessarin::e2e
