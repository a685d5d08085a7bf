// The subnet proxy with node programs in namespaces: node A reaches TCP, UDP
// (also fragmented) and ICMP services of host H in a LAN behind node B,
// directly and through a mapped network, without any route on H; B's own
// service ports are refused through the proxy; a flood of new UDP flows is
// capped; a node without an adapter answers pings to its own address and
// proxies TCP through its user-space stack, without reaching its own
// loopback services.
// Readiness is polled; nothing asserts on how long a step took.
#include <atomic>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "lab_services.h"
#include "node_process.h"
#include "support/packets.h"

namespace tessarin::e2e {
namespace {

using test::TestNetns;

constexpr uint16_t kTcpEcho = 7777;
constexpr uint16_t kUdpEcho = 7778;

// H's services: a TCP echo and a UDP echo on its LAN address, served from a
// thread inside its namespace; the UDP echo notes each source port.
class HostServices {
 public:
  explicit HostServices(const TestNetns& ns)
      : services_(ns, {{[] { return bound_socket(SOCK_STREAM, kTcpEcho); }, echo_tcp},
                       {[] { return bound_socket(SOCK_DGRAM, kUdpEcho); }, [this](int fd) { echo_udp(fd); }}}) {}
  bool ok() const { return services_.ok(); }
  std::set<uint16_t> udp_ports() {
    std::lock_guard lock(mu_);
    return ports_;
  }
  void clear_ports() {
    std::lock_guard lock(mu_);
    ports_.clear();
  }

 private:
  static void echo_tcp(int fd) {
    const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    set_timeout(c, 5);
    char buf[4096];
    for (ssize_t n; (n = ::recv(c, buf, sizeof buf, 0)) > 0;) ::send(c, buf, size_t(n), MSG_NOSIGNAL);
    ::close(c);
  }
  void echo_udp(int fd) {
    static char buf[65536];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return;
    {
      std::lock_guard lock(mu_);
      ports_.insert(ntohs(from.sin_port));
    }
    ::sendto(fd, buf, size_t(n), 0, reinterpret_cast<sockaddr*>(&from), len);
  }

  std::mutex mu_;
  std::set<uint16_t> ports_;
  NsServices services_;  // last: its thread uses the members above
};

// Sends `msg` over a new TCP connection from inside `ns` and returns what
// came back before the far end closed; empty when the connection failed.
std::string tcp_exchange(const TestNetns& ns, const std::string& addr, uint16_t port, const std::string& msg) {
  std::string got;
  ns.run_inside([&] {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    set_timeout(s, 5);
    auto to = sa(addr, port);
    if (::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
        ::send(s, msg.data(), msg.size(), MSG_NOSIGNAL) == ssize_t(msg.size())) {
      ::shutdown(s, SHUT_WR);
      char buf[4096];
      for (ssize_t n; (n = ::recv(s, buf, sizeof buf, 0)) > 0;) got.append(buf, size_t(n));
    }
    ::close(s);
  });
  return got;
}

// IPv4 packets the namespace's kernel dropped as not addressed to it.
uint64_t in_addr_errors(const TestNetns& ns) {
  std::istringstream snmp(ns.capture("cat /proc/net/snmp"));
  std::string names, values;
  while (std::getline(snmp, names) && std::getline(snmp, values)) {
    if (!names.starts_with("Ip: ")) continue;
    std::istringstream n(names), v(values);
    for (std::string name, value; n >> name && v >> value;) {
      if (name == "InAddrErrors") return std::stoull(value);
    }
  }
  return ~uint64_t(0);
}

struct UdpReply {
  std::string data;
  std::string from;
};

// One datagram from inside `ns`, and the first reply (a few tries).
UdpReply udp_exchange(const TestNetns& ns, const std::string& addr, uint16_t port, const std::string& msg) {
  UdpReply r;
  ns.run_inside([&] {
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    set_timeout(s, 2);
    auto to = sa(addr, port);
    static char buf[65536];
    for (int i = 0; i < 5 && r.data.empty(); ++i) {
      ::sendto(s, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n > 0) {
        r.data.assign(buf, size_t(n));
        char text[INET_ADDRSTRLEN];
        r.from = ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
      }
    }
    ::close(s);
  });
  return r;
}

struct SubnetProxy : ::testing::Test {
  TestNetns a{"gw-a-" + std::to_string(::getpid())};
  TestNetns b{"gw-b-" + std::to_string(::getpid())};
  TestNetns h{"gw-h-" + std::to_string(::getpid())};

  void SetUp() override {
    ASSERT_TRUE(a.ok() && b.ok() && h.ok());
    join_veth(b, a, "10.83.1.", "gwb1", "gwa1");
    join_veth(b, h, "192.168.83.", "gwb2", "gwh2");
  }
};

TEST_F(SubnetProxy, ReachesServicesBehindANodeAndRefusesItsOwnPorts) {
  HostServices services(h);
  ASSERT_TRUE(services.ok());
  // H is 192.168.83.2 here: the veth helper numbers the far end 2.
  const std::string host = "192.168.83.2", mapped_host = "10.183.0.2";
  NodeProcess nb("gw-b", b.name(),
                 fleet_node_toml("gw-b", "10.147.0.1/24",
                                 "listeners = [\"tcp://0.0.0.0:11010\"]\n"
                                 "[[proxy_network]]\ncidr = \"192.168.83.0/24\"\n"
                                 "[[proxy_network]]\ncidr = \"192.168.83.0/24\"\nmapped_cidr = \"10.183.0.0/24\"\n"));
  NodeProcess na("gw-a", a.name(),
                 fleet_node_toml("gw-a", "10.147.0.2/24", "listeners = []\n[[peer]]\nuri = \"tcp://10.83.1.1:11010\"\n"));
  NodeProcess nc("gw-c", b.name(),
                 fleet_node_toml("gw-c", "10.147.0.3/24",
                                 "listeners = []\n[[peer]]\nuri = \"tcp://127.0.0.1:11010\"\n"
                                 "[[proxy_network]]\ncidr = \"192.168.83.0/24\"\nmapped_cidr = \"10.184.0.0/24\"\n"
                                 "[flags]\nno_tun = true\n"));
  ASSERT_FALSE(wait_for_route(na, "10.147.0.1").is_null()) << na.stderr_text();

  // ICMP: the proxy's raw socket pings H; the mapped address works alike.
  EXPECT_TRUE(pings(a.name(), host)) << nb.stderr_text();
  EXPECT_TRUE(pings(a.name(), mapped_host)) << nb.stderr_text();

  // TCP, directly and mapped.
  EXPECT_EQ(tcp_exchange(a, host, kTcpEcho, "hello through the proxy"), "hello through the proxy")
      << nb.stderr_text();
  EXPECT_EQ(tcp_exchange(a, mapped_host, kTcpEcho, "and mapped"), "and mapped") << nb.stderr_text();
  // A bulk flow: A's kernel coalesces its segments into super-packets that
  // cross whole; B must steer those too, not hand them to its own kernel,
  // which would drop them as addressed elsewhere.
  std::string flow(256 * 1024, '\0');
  for (size_t i = 0; i < flow.size(); ++i) flow[i] = char('A' + i % 23);
  const uint64_t misaddressed = in_addr_errors(b);
  ASSERT_NE(misaddressed, ~uint64_t(0));
  const auto flow_back = tcp_exchange(a, host, kTcpEcho, flow);
  EXPECT_TRUE(flow_back == flow) << flow_back.size() << " of " << flow.size() << " bytes\n" << nb.stderr_text();
  EXPECT_EQ(in_addr_errors(b), misaddressed);
  // B's proxy listener is on its virtual address, not on every interface.
  const auto listening = b.capture("ss -ltnH");
  EXPECT_NE(listening.find("10.147.0.1:"), std::string::npos) << listening;
  auto listed = nb.call("list_tcp_proxy_entry", "{}");
  EXPECT_EQ(listed.status, 0);
  EXPECT_NE(listed.out.find("entries"), std::string::npos) << listed.out;

  // UDP: replies come from the address A addressed.
  auto r = udp_exchange(a, host, kUdpEcho, "udp hello");
  EXPECT_EQ(r.data, "udp hello");
  EXPECT_EQ(r.from, host);
  r = udp_exchange(a, mapped_host, kUdpEcho, "udp mapped");
  EXPECT_EQ(r.data, "udp mapped");
  EXPECT_EQ(r.from, mapped_host);
  // A datagram larger than the path: A's kernel sends it in fragments, B
  // reassembles it and cuts the reply into pieces A's kernel puts together.
  const std::string big(4000, 'x');
  r = udp_exchange(a, host, kUdpEcho, big);
  EXPECT_EQ(r.data.size(), big.size());

  // B's own services are not reachable through the proxy: its tunnel
  // listener on its LAN address, on the LAN or the mapped address.
  EXPECT_EQ(tcp_exchange(a, "192.168.83.1", 11010, "x"), "");
  EXPECT_EQ(tcp_exchange(a, "10.183.0.1", 11010, "x"), "");

  // A node without an adapter answers pings to its own virtual address.
  ASSERT_FALSE(wait_for_route(na, "10.147.0.3").is_null()) << nc.stderr_text();
  EXPECT_TRUE(pings(a.name(), "10.147.0.3")) << nc.stderr_text();
  // It proxies TCP through its user-space stack: A reaches H's echo through
  // C's mapped network (polled until A has C's route), also with more bytes
  // than one window.
  std::string via_c;
  for (int i = 0; i < 60 && via_c.empty(); ++i) {
    via_c = tcp_exchange(a, "10.184.0.2", kTcpEcho, "through the user-space stack");
    if (via_c.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  EXPECT_EQ(via_c, "through the user-space stack") << nc.stderr_text();
  std::string bulk(48 * 1024, '\0');
  for (size_t i = 0; i < bulk.size(); ++i) bulk[i] = char('a' + i % 26);
  const auto bulk_back = tcp_exchange(a, "10.184.0.2", kTcpEcho, bulk);
  EXPECT_TRUE(bulk_back == bulk) << bulk_back.size() << " of " << bulk.size() << " bytes\n" << nc.stderr_text();
  // Its own address is not a way into its loopback services: an echo on
  // every address of its namespace stays out of reach.
  {
    HostServices own(b);
    ASSERT_TRUE(own.ok());
    EXPECT_EQ(tcp_exchange(a, "10.147.0.3", kTcpEcho, "own"), "");
  }

  // A flood of new UDP flows from A: at most the per-peer cap reaches H.
  services.clear_ports();
  a.run_inside([&] {
    auto to = sa(host, kUdpEcho);
    for (int i = 0; i < 600; ++i) {
      const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      ::sendto(s, "f", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      ::close(s);
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });
  size_t seen = 0;
  // Settled: no new source port for two seconds.
  for (int quiet = 0; quiet < 20;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const size_t now = services.udp_ports().size();
    quiet = now == seen ? quiet + 1 : 0;
    seen = now;
  }
  EXPECT_GT(seen, 50u);
  EXPECT_LE(seen, 256u);

  for (auto* n : {&nc, &na, &nb}) EXPECT_EQ(n->terminate(), 0) << n->stderr_text();
}

// A node that takes its address by DHCP proxies TCP once it has one: its
// listener is bound when the address comes, not at the start.
TEST_F(SubnetProxy, ADhcpNodeProxiesTcp) {
  HostServices services(h);
  ASSERT_TRUE(services.ok());
  NodeProcess nb("gw-b", b.name(),
                 "instance_name = \"gw-b\"\nhostname = \"gw-b\"\nstun_servers = []\nstun_servers_v6 = []\n"
                 "dhcp = true\nlisteners = [\"tcp://0.0.0.0:11010\"]\n"
                 "[[proxy_network]]\ncidr = \"192.168.83.0/24\"\n"
                 "[network_identity]\nnetwork_name = \"fleet\"\nnetwork_secret = \"fleet-secret\"\n");
  NodeProcess na("gw-a", a.name(),
                 fleet_node_toml("gw-a", "10.147.0.2/24", "listeners = []\n[[peer]]\nuri = \"tcp://10.83.1.1:11010\"\n"));
  ASSERT_TRUE(eventually([&] {
    auto info = nb.wait_running_info();
    return !info.is_null() && info["my_node_info"].contains("virtual_ipv4");
  }, std::chrono::seconds(60))) << nb.stderr_text();
  std::string got;
  for (int i = 0; i < 120 && got.empty(); ++i) {
    got = tcp_exchange(a, "192.168.83.2", kTcpEcho, "through a dhcp node");
    if (got.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  EXPECT_EQ(got, "through a dhcp node") << nb.stderr_text();
  EXPECT_EQ(udp_exchange(a, "192.168.83.2", kUdpEcho, "and udp").data, "and udp");
  for (auto* n : {&na, &nb}) EXPECT_EQ(n->terminate(), 0) << n->stderr_text();
}

// One member keeps B's reassembly full of datagrams that never complete;
// another member's fragmented UDP and pings through B still work.
TEST_F(SubnetProxy, OnePeersFragmentsLeaveAnotherPeersFragmentedTrafficWorking) {
  HostServices services(h);
  ASSERT_TRUE(services.ok());
  TestNetns x{"gw-x-" + std::to_string(::getpid())};
  ASSERT_TRUE(x.ok());
  join_veth(b, x, "10.83.2.", "gwb3", "gwx3");
  NodeProcess nb("gw-b", b.name(),
                 fleet_node_toml("gw-b", "10.147.0.1/24",
                                 "listeners = [\"tcp://0.0.0.0:11010\"]\n"
                                 "[[proxy_network]]\ncidr = \"192.168.83.0/24\"\n"));
  NodeProcess na("gw-a", a.name(),
                 fleet_node_toml("gw-a", "10.147.0.2/24", "listeners = []\n[[peer]]\nuri = \"tcp://10.83.1.1:11010\"\n"));
  NodeProcess nx("gw-x", x.name(),
                 fleet_node_toml("gw-x", "10.147.0.9/24", "listeners = []\n[[peer]]\nuri = \"tcp://10.83.2.1:11010\"\n"));
  ASSERT_FALSE(wait_for_route(na, "10.147.0.1").is_null()) << na.stderr_text();
  ASSERT_FALSE(wait_for_route(nx, "10.147.0.1").is_null()) << nx.stderr_text();
  ASSERT_TRUE(pings(x.name(), "192.168.83.2")) << nb.stderr_text();

  // X: 300 first fragments of UDP datagrams (ids of their own, never
  // completed) every 2 s, from its own address.
  std::atomic<bool> stop{false};
  std::atomic<int> bursts{0};
  std::thread flood([&] {
    x.run_inside([&] {
      const int s = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
      if (s < 0) return;
      auto to = sa("192.168.83.2", kUdpEcho);
      for (uint16_t round = 0; !stop; ++round) {
        for (uint16_t i = 0; i < 300; ++i) {
          const auto id = static_cast<uint16_t>(round * 300 + i);
          const auto p = test::ipv4_packet({"10.147.0.9", "192.168.83.2", kIpProtoUdp, id, /*more fragments*/ 0x2000},
                                           std::vector<uint8_t>(16, 0));
          ::sendto(s, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        }
        ++bursts;
        for (int t = 0; t < 20 && !stop; ++t) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      ::close(s);
    });
  });
  while (bursts < 2) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::string big(4000, 'y');
  int udp_ok = 0, ping_ok = 0;
  for (int i = 0; i < 6; ++i) {
    if (udp_exchange(a, "192.168.83.2", kUdpEcho, big).data.size() == big.size()) ++udp_ok;
    if (test::sh("ip netns exec " + a.name() + " ping -c 1 -W 2 -s 3000 192.168.83.2") == 0) ++ping_ok;
  }
  stop = true;
  flood.join();
  EXPECT_GE(bursts.load(), 2);
  EXPECT_EQ(udp_ok, 6) << nb.stderr_text();
  EXPECT_EQ(ping_ok, 6) << nb.stderr_text();
  for (auto* n : {&nx, &na, &nb}) EXPECT_EQ(n->terminate(), 0) << n->stderr_text();
}

// A proxied TCP flow whose client vanished (its node gone without a word):
// keep-alive finds out, the far host's connection is closed and the flow
// leaves the listing, well before the system's two hours.
TEST_F(SubnetProxy, AFlowWhoseClientVanishedFreesItsSlot) {
  constexpr uint16_t kHold = 7779;
  std::vector<int> held;
  auto hold = std::make_unique<NsServices>(h, std::vector<NsServices::Service>{
                                                  {[] { return bound_socket(SOCK_STREAM, kHold); },
                                                   [&held](int fd) {
                                                     const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
                                                     if (c >= 0) held.push_back(c);
                                                   }}});
  ASSERT_TRUE(hold->ok());
  NodeProcess nb("gw-b", b.name(),
                 fleet_node_toml("gw-b", "10.147.0.1/24",
                                 "listeners = [\"tcp://0.0.0.0:11010\"]\n"
                                 "[[proxy_network]]\ncidr = \"192.168.83.0/24\"\n"));
  auto na = std::make_unique<NodeProcess>(
      "gw-a", a.name(),
      fleet_node_toml("gw-a", "10.147.0.2/24", "listeners = []\n[[peer]]\nuri = \"tcp://10.83.1.1:11010\"\n"));
  ASSERT_FALSE(wait_for_route(*na, "10.147.0.1").is_null()) << na->stderr_text();
  int client = -1;
  auto established = [&] { return h.capture("ss -tnH state established '( sport = :7779 )'").find(':') != std::string::npos; };
  for (int i = 0; i < 60 && !established(); ++i) {
    if (client >= 0) ::close(client);
    a.run_inside([&] {
      client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      set_timeout(client, 2);
      auto to = sa("192.168.83.2", kHold);
      if (::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) ::send(client, "x", 1, MSG_NOSIGNAL);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  ASSERT_TRUE(established()) << nb.stderr_text();
  auto flows = [&] {
    auto o = nb.call("list_tcp_proxy_entry", "{}");
    auto j = nlohmann::ordered_json::parse(o.out, nullptr, false);
    return o.status == 0 && !j.is_discarded() && j.contains("entries") && !j["entries"].empty();
  };
  ASSERT_TRUE(flows()) << nb.call("list_tcp_proxy_entry", "{}").out;
  // The client's node goes without closing anything: no FIN, no RST.
  na.reset();
  const auto gone_at = std::chrono::steady_clock::now();
  // 5 s idle and 5 probes 2 s apart, then 10 s listed as closed: 25 s; the
  // bound only tells that from the system's two hours.
  EXPECT_TRUE(eventually([&] { return !established() && !flows(); }, std::chrono::seconds(40)))
      << nb.call("list_tcp_proxy_entry", "{}").out;
  std::cout << "flow freed after "
            << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - gone_at).count()
            << " s\n";
  ::close(client);
  hold.reset();
  for (int fd : held) ::close(fd);
  EXPECT_EQ(nb.terminate(), 0) << nb.stderr_text();
}

}  // namespace
}  // namespace tessarin::e2e
