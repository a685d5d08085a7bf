// Bulk TCP through the adapters of node programs in namespaces: the kernel
// hands the adapter super-packets, which cross the mesh whole where every
// connection takes them (direct, and relayed over TCP) and are cut by the
// relay where its next hop cannot take them (a UDP connection). Each case
// checks every byte that arrives and that the sender's connection carried
// far fewer, larger packets than the bytes would make one MTU at a time;
// over a direct UDP connection, that the sender cut the super-packets once
// in its packet hub and sent MTU-sized datagrams.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "node_process.h"

namespace tessarin::e2e {
namespace {

using test::TestNetns;

constexpr size_t kBytes = 16u << 20;
constexpr uint16_t kPort = 5301;

uint8_t pattern(size_t i) { return uint8_t(i ^ (i >> 8) ^ (i >> 16)); }

struct Received {
  size_t bytes = 0;
  size_t mismatches = 0;
};

// A bound on a stalled transfer, not a measurement.
void set_timeouts(int fd) {
  timeval tv{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Sends kBytes from a socket of `client` to `addr` in `server` over TCP
// (sockets keep the namespace they were made in).
Received transfer(const TestNetns& server, const TestNetns& client, const std::string& addr) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(kPort);
  ::inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
  int lfd = -1, cfd = -1;
  server.run_inside([&] {
    lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(lfd, 1) != 0) {
      ::close(lfd);
      lfd = -1;
    }
  });
  client.run_inside([&] { cfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
  Received got;
  if (lfd < 0 || cfd < 0) {
    ADD_FAILURE() << "sockets";
    return got;
  }
  set_timeouts(lfd);
  set_timeouts(cfd);
  std::thread rx([&] {
    const int a = ::accept(lfd, nullptr, nullptr);
    if (a < 0) return;
    set_timeouts(a);
    std::vector<uint8_t> buf(256 * 1024);
    for (;;) {
      const ssize_t n = ::read(a, buf.data(), buf.size());
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i) got.mismatches += buf[i] != pattern(got.bytes + size_t(i));
      got.bytes += size_t(n);
    }
    ::close(a);
  });
  if (::connect(cfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    std::vector<uint8_t> chunk(64 * 1024);
    for (size_t sent = 0; sent < kBytes;) {
      const size_t n = std::min(chunk.size(), kBytes - sent);
      for (size_t i = 0; i < n; ++i) chunk[i] = pattern(sent + i);
      size_t off = 0;
      while (off < n) {
        const ssize_t w = ::write(cfd, chunk.data() + off, n - off);
        if (w <= 0) break;
        off += size_t(w);
      }
      if (off < n) break;
      sent += n;
    }
    ::shutdown(cfd, SHUT_WR);
  }
  rx.join();
  ::close(cfd);
  ::close(lfd);
  return got;
}

// Bytes and packets that `node` sent over its connection to `peer_addr`'s
// tunnel (the first connection whose remote URL names it).
std::pair<uint64_t, uint64_t> tx_counts(NodeProcess& node, const std::string& remote) {
  auto info = node.wait_running_info();
  for (const auto& p : info["peers"]) {
    for (const auto& c : p["conns"]) {
      if (c["tunnel"]["remote_addr"]["url"].get<std::string>().find(remote) == std::string::npos) continue;
      return {c["stats"]["tx_bytes"].get<uint64_t>(), c["stats"]["tx_packets"].get<uint64_t>()};
    }
  }
  return {0, 0};
}

bool announces_super_packets(NodeProcess& node) {
  auto info = node.wait_running_info();
  for (const auto& p : info["peers"]) {
    for (const auto& c : p["conns"]) {
      for (const auto& f : c["features"]) {
        if (f == "super-packets") return true;
      }
    }
  }
  return false;
}

// The sum of statistic `name` over its labels.
uint64_t stat_of(NodeProcess& node, const std::string& name) {
  const auto o = node.call("get_stats");
  if (o.status != 0) return 0;
  const auto j = nlohmann::json::parse(o.out, nullptr, false);
  if (!j.is_object() || !j.contains("metrics")) return 0;
  uint64_t total = 0;
  for (const auto& m : j["metrics"]) {
    if (m.value("name", "") != name) continue;
    const auto& v = m["value"];
    total += v.is_string() ? std::stoull(v.get<std::string>()) : v.get<uint64_t>();
  }
  return total;
}

std::string tag(const char* role) { return std::string("sp-") + role + "-" + std::to_string(::getpid()); }

// Checks the transfer and that the sender's connection to `remote` carried
// packets far above one MTU on average.
void expect_bulk(NodeProcess& sender, const std::string& remote, const TestNetns& server_ns,
                 const TestNetns& client_ns, const std::string& server_addr, bool whole) {
  const auto before = tx_counts(sender, remote);
  const auto got = transfer(server_ns, client_ns, server_addr);
  EXPECT_EQ(got.bytes, kBytes);
  EXPECT_EQ(got.mismatches, 0u);
  const auto after = tx_counts(sender, remote);
  ASSERT_GT(after.second, before.second);
  const double mean = double(after.first - before.first) / double(after.second - before.second);
  if (whole) {
    EXPECT_GT(mean, 4000.0) << "packets of " << mean << " bytes: super-packets were cut";
  } else {
    EXPECT_LT(mean, 2000.0);
  }
}

TEST(SuperPackets, CrossADirectTcpConnectionWhole) {
  TestNetns a(tag("a")), b(tag("b"));
  ASSERT_TRUE(a.ok() && b.ok());
  join_veth(a, b, "10.86.0.", "spa", "spb");
  NodeProcess na("sp-na", a.name(), fleet_node_toml("sp-na", "10.145.0.1/24", "listeners = [\"tcp://0.0.0.0:11010\"]"));
  NodeProcess nb("sp-nb", b.name(),
                 fleet_node_toml("sp-nb", "10.145.0.2/24", "listeners = []\n[[peer]]\nuri = \"tcp://10.86.0.1:11010\""));
  ASSERT_TRUE(na.spawned() && nb.spawned());
  ASSERT_FALSE(wait_for_route(nb, "10.145.0.1").is_null());
  ASSERT_TRUE(pings(b.name(), "10.145.0.1"));
  EXPECT_TRUE(announces_super_packets(nb));
  expect_bulk(nb, "10.86.0.1", a, b, "10.145.0.1", true);
}

// Secure mode announces the feature in its Noise messages, and the hop seal
// takes a whole super-packet.
TEST(SuperPackets, CrossADirectSecureTcpConnectionWhole) {
  TestNetns a(tag("sa")), b(tag("sb"));
  ASSERT_TRUE(a.ok() && b.ok());
  join_veth(a, b, "10.86.3.", "spsa", "spsb");
  NodeProcess na("sp-sa", a.name(),
                 secure_toml("sp-sa", "fleet", "fleet-secret", keygen(), "10.145.3.1/24", {}, "\"tcp://0.0.0.0:11010\""));
  NodeProcess nb("sp-sb", b.name(),
                 secure_toml("sp-sb", "fleet", "fleet-secret", keygen(), "10.145.3.2/24", {"tcp://10.86.3.1:11010"}));
  ASSERT_TRUE(na.spawned() && nb.spawned());
  ASSERT_FALSE(wait_for_route(nb, "10.145.3.1").is_null());
  ASSERT_TRUE(pings(b.name(), "10.145.3.1"));
  EXPECT_TRUE(announces_super_packets(nb));
  expect_bulk(nb, "10.86.3.1", a, b, "10.145.3.1", true);
}

// Over a direct UDP connection, plain and secure: the sender's hub takes
// each super-packet whole and cuts it once; what arrives is intact.
struct DirectUdpSuperPackets : ::testing::TestWithParam<bool> {};

TEST_P(DirectUdpSuperPackets, AreCutOnceAtTheSender) {
  const bool secure = GetParam();
  TestNetns a(tag(secure ? "ua" : "pa")), b(tag(secure ? "ub" : "pb"));
  ASSERT_TRUE(a.ok() && b.ok());
  join_veth(a, b, "10.86.4.", "spua", "spub");
  const std::string listen = "udp://0.0.0.0:11010", dial = "udp://10.86.4.1:11010";
  NodeProcess na("sp-ua", a.name(),
                 secure ? secure_toml("sp-ua", "fleet", "fleet-secret", keygen(), "10.145.4.1/24", {}, "\"" + listen + "\"")
                        : fleet_node_toml("sp-ua", "10.145.4.1/24", "listeners = [\"" + listen + "\"]"));
  NodeProcess nb("sp-ub", b.name(),
                 secure ? secure_toml("sp-ub", "fleet", "fleet-secret", keygen(), "10.145.4.2/24", {dial})
                        : fleet_node_toml("sp-ub", "10.145.4.2/24",
                                          "listeners = []\n[[peer]]\nuri = \"" + dial + "\""));
  ASSERT_TRUE(na.spawned() && nb.spawned());
  ASSERT_FALSE(wait_for_route(nb, "10.145.4.1").is_null());
  ASSERT_TRUE(pings(b.name(), "10.145.4.1"));
  const uint64_t cut_before = stat_of(nb, "traffic_super_packets_cut");
  expect_bulk(nb, "10.86.4.1", a, b, "10.145.4.1", false);
  // 16 MiB in super-packets of up to 64 KiB: hundreds at the least.
  EXPECT_GT(stat_of(nb, "traffic_super_packets_cut") - cut_before, 64u);
}

INSTANTIATE_TEST_SUITE_P(Modes, DirectUdpSuperPackets, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Secure" : "Plain"; });

// a -- r -- b: b reaches r over TCP, a over TCP or UDP.
struct RelayedSuperPackets : ::testing::TestWithParam<const char*> {};

TEST_P(RelayedSuperPackets, ArriveIntactThroughARelay) {
  const std::string a_scheme = GetParam();
  TestNetns a(tag("ra")), r(tag("rr")), b(tag("rb"));
  ASSERT_TRUE(a.ok() && r.ok() && b.ok());
  join_veth(r, a, "10.86.1.", "spra", "spar");
  join_veth(r, b, "10.86.2.", "sprb", "spbr");
  NodeProcess nr("sp-nr", r.name(),
                 fleet_node_toml("sp-nr", "10.145.1.254/24",
                                 "listeners = [\"tcp://0.0.0.0:11010\", \"udp://0.0.0.0:11010\"]"));
  NodeProcess na("sp-na", a.name(),
                 fleet_node_toml("sp-na", "10.145.1.1/24",
                                 "listeners = []\n[[peer]]\nuri = \"" + a_scheme + "://10.86.1.1:11010\""));
  NodeProcess nb("sp-nb", b.name(),
                 fleet_node_toml("sp-nb", "10.145.1.2/24", "listeners = []\n[[peer]]\nuri = \"tcp://10.86.2.1:11010\""));
  ASSERT_TRUE(nr.spawned() && na.spawned() && nb.spawned());
  ASSERT_FALSE(wait_for_route(nb, "10.145.1.1").is_null());
  ASSERT_FALSE(wait_for_route(na, "10.145.1.2").is_null());
  ASSERT_TRUE(pings(b.name(), "10.145.1.1"));
  // Whole from b to the relay either way; over UDP the relay cuts them.
  expect_bulk(nb, "10.86.2.1", a, b, "10.145.1.1", true);
  if (a_scheme == "udp") {
    const auto got = transfer(b, a, "10.145.1.2");  // and back: a cuts its own
    EXPECT_EQ(got.bytes, kBytes);
    EXPECT_EQ(got.mismatches, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Schemes, RelayedSuperPackets, ::testing::Values("tcp", "udp"));

}  // namespace
}  // namespace tessarin::e2e
