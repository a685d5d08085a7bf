// The adapter's mesh cases with node programs in namespaces: DHCP nodes take
// distinct addresses and one moves when a peer takes its address; a UDP
// broadcast sent on a physical interface of one node arrives, rewritten with
// valid checksums, on the adapter of another. Readiness is polled; nothing
// asserts on how long a step took.
#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

#include "nic/packet_builder.h"
#include "node_process.h"

namespace tessarin::e2e {
namespace {

using test::TestNetns;

// A node of network "fleet" with no STUN server; `extra` holds its address
// settings, listeners, peers and flags.
std::string node_toml(const std::string& name, const std::string& extra) {
  return "instance_name = \"" + name + "\"\nhostname = \"" + name + "\"\nstun_servers = []\nstun_servers_v6 = []\n" +
         extra + "\n[network_identity]\nnetwork_name = \"fleet\"\nnetwork_secret = \"fleet-secret\"\n";
}

// Joins "hub" to each leaf with its own veth pair: hub 10.82.<i>.1 <-> 10.82.<i>.2
// in the i-th leaf (i from 1). Named per process and task, so other tests
// can run beside these.
struct NicStar : ::testing::Test {
  TestNetns hub{"nic-h-" + std::to_string(::getpid())};
  TestNetns leaf1{"nic-l1-" + std::to_string(::getpid())};
  TestNetns leaf2{"nic-l2-" + std::to_string(::getpid())};

  void SetUp() override {
    ASSERT_TRUE(hub.ok() && leaf1.ok() && leaf2.ok());
    link(leaf1, 1);
    link(leaf2, 2);
  }

  void link(const TestNetns& ns, int i) {
    const auto n = std::to_string(i);
    join_veth(hub, ns, "10.82." + n + ".", "nich" + n, "nicl" + n);
  }
};

// Polls `done` every 500 ms; false when it never held within a few minutes
// (a bound against a hung run, not a measurement).
template <class P>
bool eventually(P&& done) {
  for (int i = 0; i < 360; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  return false;
}

// The node's virtual IPv4 address as "a.b.c.d/len", or "" while it has none.
std::string virtual_ipv4(NodeProcess& node) {
  auto info = node.wait_running_info();
  if (info.is_null()) return "";
  const auto& v = info["my_node_info"]["virtual_ipv4"];
  if (v.is_null() || !v.contains("address")) return "";
  const auto a = boost::asio::ip::address_v4(v["address"]["addr"].get<uint32_t>());
  return a.to_string() + "/" + std::to_string(v["network_length"].get<unsigned>());
}

// The IPv4 addresses on the adapters in `ns` (one node per namespace), each
// as "a.b.c.d/len".
std::set<std::string> adapter_inets(const TestNetns& ns) {
  std::set<std::string> out;
  std::istringstream links(ns.capture("ip -o link show type tun"));
  std::string line;
  while (std::getline(links, line)) {
    // "5: qx_2_abcd: <POINTOPOINT,...> mtu ..."
    const auto a = line.find(": "), b = line.find(':', a + 2);
    if (a == std::string::npos || b == std::string::npos) continue;
    std::istringstream in(ns.capture("ip -o -4 addr show dev " + line.substr(a + 2, b - a - 2)));
    std::string word;
    while (in >> word) {
      if (word == "inet" && in >> word) out.insert(word);
    }
  }
  return out;
}

bool has_event(NodeProcess& node, const std::string& text) {
  auto info = node.wait_running_info();
  if (info.is_null()) return false;
  for (const auto& e : info["events"]) {
    if (e.get<std::string>().find(text) != std::string::npos) return true;
  }
  return false;
}

std::string address_of(const std::string& inet) { return inet.substr(0, inet.find('/')); }

// A few tries: the far side may learn the route back a moment later.
int ping(const TestNetns& from, const std::string& to) {
  int status = -1;
  for (int i = 0; i < 5 && status != 0; ++i) status = test::sh("ip netns exec " + from.name() + " ping -c 2 -W 2 " + to);
  return status;
}

TEST_F(NicStar, DhcpNodesTakeDistinctAddressesAndMoveOnConflict) {
  const std::string listen = "listeners = [\"tcp://0.0.0.0:11010\"]";
  // The hub carries no address, so the DHCP nodes start from the default network.
  NodeProcess center("nic-center", hub.name(), node_toml("nic-center", listen));
  NodeProcess d1("nic-d1", leaf1.name(),
                 node_toml("nic-d1", "dhcp = true\nlisteners = []\n[[peer]]\nuri = \"tcp://10.82.1.1:11010\""));
  NodeProcess d2("nic-d2", leaf2.name(),
                 node_toml("nic-d2", "dhcp = true\nlisteners = []\n[[peer]]\nuri = \"tcp://10.82.2.1:11010\""));
  ASSERT_TRUE(center.spawned() && d1.spawned() && d2.spawned());

  // Both settle on distinct addresses of 10.126.126.0/24, each on its adapter.
  // Two nodes that started together may both move off a shared address at
  // once, and both onto the same next one: a state counts once it has held
  // for longer than the nodes' passes are apart (at most 9 s).
  const TestNetns* ns_of[] = {&leaf1, &leaf2};
  NodeProcess* nodes[] = {&d1, &d2};
  std::string addr[2];
  auto distinct = [&] {
    for (int i = 0; i < 2; ++i) {
      addr[i] = virtual_ipv4(*nodes[i]);
      if (addr[i].empty() || adapter_inets(*ns_of[i]) != std::set{addr[i]}) return false;
    }
    return addr[0] != addr[1];
  };
  ASSERT_TRUE(eventually([&] {
    if (!distinct()) return false;
    const std::string before[] = {addr[0], addr[1]};
    std::this_thread::sleep_for(std::chrono::seconds(10));
    return distinct() && addr[0] == before[0] && addr[1] == before[1];
  })) << addr[0] << " " << addr[1] << "\n" << d1.stderr_text() << d2.stderr_text();
  for (const auto& a : addr) {
    EXPECT_TRUE(a.starts_with("10.126.126.") && a.ends_with("/24")) << a;
    EXPECT_NE(a, "10.126.126.0/24");
    EXPECT_NE(a, "10.126.126.255/24");
  }
  ASSERT_FALSE(wait_for_route(d1, address_of(addr[1])).is_null()) << d1.stderr_text();
  EXPECT_EQ(ping(leaf1, address_of(addr[1])), 0);

  // A node with the first one's address as its static address joins: the
  // first DHCP node moves to a free address, the second keeps its own.
  const std::string taken = addr[0];
  NodeProcess squatter("nic-static", hub.name(),
                       node_toml("nic-static", "ipv4 = \"" + taken +
                                                   "\"\nlisteners = []\n[[peer]]\nuri = \"tcp://127.0.0.1:11010\""));
  std::string moved;
  ASSERT_TRUE(eventually([&] {
    moved = virtual_ipv4(d1);
    return !moved.empty() && moved != taken && adapter_inets(leaf1) == std::set{moved};
  })) << moved << "\n" << d1.stderr_text();
  EXPECT_TRUE(moved.starts_with("10.126.126.") && moved.ends_with("/24")) << moved;
  EXPECT_NE(moved, addr[1]);
  EXPECT_TRUE(has_event(d1, "DhcpIpv4Changed"));
  EXPECT_EQ(virtual_ipv4(d2), addr[1]);

  // The moved adapter carries traffic at its new address.
  ASSERT_FALSE(wait_for_route(d2, address_of(moved)).is_null()) << d2.stderr_text();
  EXPECT_EQ(ping(leaf2, address_of(moved)), 0);
  // Each move built its adapter at the first try.
  for (auto* n : {&d1, &d2}) EXPECT_EQ(n->stderr_text().find("add ip failed"), std::string::npos) << n->stderr_text();

  for (auto* n : {&squatter, &d2, &d1, &center}) EXPECT_EQ(n->terminate(), 0) << n->stderr_text();
}

TEST_F(NicStar, NodeWithoutAdapterDropsPacketsForItAndKeepsRelaying) {
  NodeProcess plain("nic-plain", hub.name(),
                    node_toml("nic-plain", "ipv4 = \"10.146.0.1/24\"\nlisteners = [\"tcp://0.0.0.0:11010\"]\n"
                                           "[flags]\nno_tun = true"));
  NodeProcess left("nic-left", leaf1.name(),
                   node_toml("nic-left", "ipv4 = \"10.146.0.2/24\"\nlisteners = []\n[[peer]]\nuri = \"tcp://10.82.1.1:11010\""));
  ASSERT_FALSE(wait_for_route(left, "10.146.0.1").is_null()) << left.stderr_text();
  // Far more packets for the adapterless node than the hub queues for a host.
  test::sh("ip netns exec " + leaf1.name() + " ping -q -i 0.005 -c 400 -W 1 10.146.0.1");

  // Its hub still works: a node that joins later learns the first one's
  // route through it, and traffic between the two is relayed.
  NodeProcess right("nic-right", leaf2.name(),
                    node_toml("nic-right", "ipv4 = \"10.146.0.3/24\"\nlisteners = []\n[[peer]]\nuri = \"tcp://10.82.2.1:11010\""));
  ASSERT_FALSE(wait_for_route(right, "10.146.0.2").is_null()) << plain.stderr_text();
  EXPECT_EQ(ping(leaf2, "10.146.0.2"), 0);

  for (auto* n : {&right, &left, &plain}) EXPECT_EQ(n->terminate(), 0) << n->stderr_text();
}

// A packet socket on `dev` inside `ns` that sees every packet the adapter
// receives; -1 when it cannot be opened.
int open_adapter_tap(const TestNetns& ns, const std::string& dev) {
  int fd = -1;
  ns.run_inside([&] {
    const int s = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ALL));
    if (s < 0) return;
    sockaddr_ll at{};
    at.sll_family = AF_PACKET;
    at.sll_protocol = htons(ETH_P_ALL);
    at.sll_ifindex = static_cast<int>(::if_nametoindex(dev.c_str()));
    if (at.sll_ifindex == 0 || ::bind(s, reinterpret_cast<sockaddr*>(&at), sizeof(at)) != 0) {
      ::close(s);
      return;
    }
    fd = s;
  });
  return fd;
}

// Sends `payload` to `dst`:9999 out of `dev` inside `ns`.
void send_udp(const TestNetns& ns, const std::string& dev, const std::string& dst, const std::string& payload) {
  ns.run_inside([&] {
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    const int on = 1;
    ::setsockopt(s, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
    EXPECT_EQ(::setsockopt(s, SOL_SOCKET, SO_BINDTODEVICE, dev.c_str(), static_cast<socklen_t>(dev.size())), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9999);
    ::inet_pton(AF_INET, dst.c_str(), &to.sin_addr);
    EXPECT_EQ(::sendto(s, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
              static_cast<ssize_t>(payload.size()))
        << dst;
    ::close(s);
  });
}

TEST_F(NicStar, HostBroadcastArrivesRewrittenOnAFarAdapter) {
  // leaf1's host network: a veth pair standing in for a physical interface.
  for (const char* step : {"link add nicp0 type veth peer name nicp1", "addr add 10.79.0.1/24 dev nicp0",
                           "link set nicp0 up", "link set nicp1 up"}) {
    ASSERT_EQ(test::sh(leaf1.ip() + step), 0) << step;
  }
  NodeProcess far("nic-far", hub.name(),
                  node_toml("nic-far", "ipv4 = \"10.145.0.2/24\"\nlisteners = [\"tcp://0.0.0.0:11010\"]\n"
                                       "[flags]\ndev_name = \"nicfar0\""));
  NodeProcess near("nic-near", leaf1.name(),
                   node_toml("nic-near", "ipv4 = \"10.145.0.1/24\"\nlisteners = []\n[[peer]]\n"
                                         "uri = \"tcp://10.82.1.1:11010\"\n[flags]\nenable_udp_broadcast_relay = true"));
  ASSERT_FALSE(far.wait_running_info().is_null()) << far.stderr_text();
  // The relay sends to the peers the near node knows by address.
  ASSERT_FALSE(wait_for_route(near, "10.145.0.2").is_null()) << near.stderr_text();
  EXPECT_TRUE(has_event(near, "UdpBroadcastRelayStartResult"));

  const int tap = open_adapter_tap(hub, "nicfar0");
  ASSERT_GE(tap, 0);
  struct Case {
    std::string sent_to, arrives_as, payload;
  };
  // The directed broadcast of the host's subnet becomes the virtual
  // network's; the limited broadcast and a multicast group keep theirs.
  const std::vector<Case> cases = {
      {"10.79.0.255", "10.145.0.255", "discover-directed"},
      {"255.255.255.255", "255.255.255.255", "discover-limited"},
      {"239.255.255.250", "239.255.255.250", "discover-multicast"},
  };
  std::map<std::string, std::vector<uint8_t>> arrived;  // by payload
  // Sends again each round until every case is seen: the near node may start
  // its relay a moment after its route appears.
  for (int round = 0; round < 120 && arrived.size() < cases.size(); ++round) {
    for (const auto& c : cases) {
      if (!arrived.contains(c.payload)) send_udp(leaf1, "nicp0", c.sent_to, c.payload);
    }
    pollfd p{tap, POLLIN, 0};
    while (::poll(&p, 1, 500) > 0) {
      std::vector<uint8_t> buf(65535);
      sockaddr_ll from{};
      socklen_t len = sizeof(from);
      const ssize_t n = ::recvfrom(tap, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 28 || from.sll_pkttype == PACKET_OUTGOING || buf[9] != 17) continue;
      buf.resize(static_cast<size_t>(n));
      const size_t hl = (buf[0] & 0x0F) * 4u;
      if (buf.size() < hl + 8 || nic::test::get16(buf, hl + 2) != 9999) continue;
      arrived.emplace(std::string(buf.begin() + static_cast<ptrdiff_t>(hl + 8), buf.end()), buf);
    }
  }
  ::close(tap);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent_to);
    auto it = arrived.find(c.payload);
    ASSERT_NE(it, arrived.end()) << near.stderr_text();
    const auto& pkt = it->second;
    EXPECT_EQ(boost::asio::ip::address_v4({pkt[12], pkt[13], pkt[14], pkt[15]}).to_string(), "10.145.0.1");
    EXPECT_EQ(boost::asio::ip::address_v4({pkt[16], pkt[17], pkt[18], pkt[19]}).to_string(), c.arrives_as);
    EXPECT_TRUE(nic::test::checksums_valid(pkt));
  }

  EXPECT_EQ(near.terminate(), 0) << near.stderr_text();
  EXPECT_EQ(far.terminate(), 0) << far.stderr_text();
}

}  // namespace
}  // namespace tessarin::e2e
