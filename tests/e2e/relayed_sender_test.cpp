// Who a relayed packet is from, in plain mode, with node programs in
// namespaces. Gateway P proxies the LAN of host H, and its forward rules let
// only member A (10.150.0.5) reach H's UDP port 7779; relay R links P, A and
// the hostile member X, and X also reaches P directly. X sends datagrams and
// an RPC request whose peer header names A as sender, as if relayed, sealed
// with the network key: to H through P, to P's own address, to P's RPC
// server; over its own link to P and through R; while A reaches P only
// through R, and while A also has a link of its own to P. None of it counts
// as A's, and the relays refuse and count it; A's own datagrams, through R
// or directly, still get to H and P.
// Readiness is polled with bounds; nothing asserts on how long a step took.
#include <arpa/inet.h>

#include <atomic>

#include <gtest/gtest.h>

#include "lab_services.h"
#include "node_process.h"

namespace tessarin::e2e {
namespace {

using test::TestNetns;

constexpr uint16_t kOnlyA = 7779;  // H: the forward rules allow it only from A
constexpr uint16_t kOwnPort = 7780;  // P itself
const std::string kAddrA = "10.150.0.5";
const std::string kHost = "192.168.87.2";

// Counts the datagrams of each text ("forged", "honest") on one port.
class DatagramCounter {
 public:
  DatagramCounter(const TestNetns& ns, uint16_t port)
      : services_(ns, {{[port] { return bound_socket(SOCK_DGRAM, port); }, [this](int fd) {
                          char buf[64];
                          const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
                          if (n <= 0) return;
                          const std::string text(buf, size_t(n));
                          if (text.starts_with("forged")) ++forged_;
                          if (text.starts_with("honest")) ++honest_;
                        }}}) {}
  bool ok() const { return services_.ok(); }
  int forged() const { return forged_.load(); }
  int honest() const { return honest_.load(); }

 private:
  std::atomic<int> forged_{0}, honest_{0};
  NsServices services_;
};

uint32_t peer_id_of(NodeProcess& n) {
  auto info = n.wait_running_info();
  return info.is_null() ? 0 : info["my_node_info"]["peer_id"].get<uint32_t>();
}

// Relay R at .1 of links 1 (to P), 2 (to A) and 3 (to X through the
// relay); P at .1 of link 4 (to X directly), of link 5 (to A, made for the
// second half) and of H's LAN. Each X has a namespace of its own, so that
// the one through the relay has no way to P but the relay.
struct RelayedSenders : ::testing::Test {
  const std::string pid = std::to_string(::getpid());
  TestNetns p{"rs-p-" + pid}, r{"rs-r-" + pid}, a{"rs-a-" + pid}, xr{"rs-xr-" + pid}, xd{"rs-xd-" + pid},
      h{"rs-h-" + pid};

  void SetUp() override {
    ASSERT_TRUE(p.ok() && r.ok() && a.ok() && xr.ok() && xd.ok() && h.ok());
    join_veth(r, p, "10.87.1.", "rsr1", "rsp1");
    join_veth(r, a, "10.87.2.", "rsr2", "rsa2");
    join_veth(r, xr, "10.87.3.", "rsr3", "rsx3");
    join_veth(p, xd, "10.87.4.", "rsp4", "rsx4");
    join_veth(p, h, "192.168.87.", "rsp6", "rsh6");
    ASSERT_EQ(test::sh(h.ip() + "route add default via 192.168.87.1"), 0);
  }

  static std::string p_toml() {
    const std::string forward =
        "[acl.acl_v1]\n[[acl.acl_v1.chains]]\nname = \"forward\"\nchain_type = 3\nenabled = true\n"
        "default_action = 2\n[[acl.acl_v1.chains.rules]]\nname = \"only_a\"\npriority = 20\nenabled = true\n"
        "protocol = 2\nports = [\"7779\"]\nsource_ips = [\"" +
        kAddrA + "/32\"]\naction = 1\n";
    return fleet_node_toml("rs-p", "10.150.0.1/24",
                           "listeners = [\"tcp://0.0.0.0:11010\"]\n[[peer]]\nuri = \"tcp://10.87.1.1:11010\"\n"
                           "[[proxy_network]]\ncidr = \"192.168.87.0/24\"\n" +
                               forward);
  }
  static std::string member_toml(const std::string& name, const std::string& ip,
                                 const std::vector<std::string>& uris) {
    std::string peers;
    for (const auto& u : uris) peers += "[[peer]]\nuri = \"" + u + "\"\n";
    return fleet_node_toml(name, ip + "/24", "listeners = []\n" + peers);
  }

  // One datagram "honest" from A's namespace.
  void send_from_a(const std::string& to, uint16_t port) {
    ASSERT_TRUE(a.run_inside([&] {
      const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (s < 0) return;
      sockaddr_in d{};
      d.sin_family = AF_INET;
      d.sin_port = htons(port);
      ::inet_pton(AF_INET, to.c_str(), &d.sin_addr);
      ::sendto(s, "honest", 6, 0, reinterpret_cast<sockaddr*>(&d), sizeof d);
      ::close(s);
    }));
  }

  // A's own datagrams reach H through the proxy, and P's own address.
  void expect_a_gets_through(const DatagramCounter& lan, const DatagramCounter& own) {
    const int lan_before = lan.honest(), own_before = own.honest();
    EXPECT_TRUE(eventually([&] {
      send_from_a(kHost, kOnlyA);
      send_from_a("10.150.0.1", kOwnPort);
      return lan.honest() > lan_before && own.honest() > own_before;
    })) << "lan " << lan.honest() << " own " << own.honest();
  }

  // A fresh X at `ip` in namespace `ns`, linked to `uri`, forging A toward
  // neighbour `via` for 5 rounds: nothing reaches H or P's address as A's,
  // P's RPC server takes no request in A's name, and `refuser` (the first
  // node the forgery reaches) counts what it dropped.
  void expect_forgery_refused(const TestNetns& ns, const std::string& ip, const std::string& uri, uint32_t via,
                              NodeProcess& np, NodeProcess& refuser, const DatagramCounter& lan,
                              const DatagramCounter& own) {
    const std::vector<std::pair<std::string, std::string>> dropped = {{"reason", "conn_off_path_sender"}};
    const std::vector<std::pair<std::string, std::string>> as_a = {{"src_peer_id", std::to_string(a_id)},
                                                                   {"method_name", "<Nil>"}};
    const uint64_t drops_before = stat_of(refuser, "traffic_packets_dropped", dropped);
    NodeProcess attacker("rs-x-" + ip, ns.name(), member_toml("rs-x", ip, {uri}), TESSARIN_HOSTILE_BIN,
                         {"--attack", "forge-relayed", "--victim-ip", kAddrA, "--via", std::to_string(via), "--target",
                          kHost + ":" + std::to_string(kOnlyA) + ",10.150.0.1:" + std::to_string(kOwnPort)});
    ASSERT_TRUE(eventually([&] { return full_rounds(attacker) >= 5 || attacker.has_exited(); }))
        << attacker.stdout_text() << error_lines(attacker.stderr_text());
    ASSERT_FALSE(attacker.has_exited()) << attacker.stderr_text();
    // Each round hands over two datagrams and a request.
    EXPECT_TRUE(eventually([&] { return stat_of(refuser, "traffic_packets_dropped", dropped) >= drops_before + 15; }))
        << refuser.call("get_stats").out;
    EXPECT_EQ(lan.forged(), 0);
    EXPECT_EQ(own.forged(), 0);
    EXPECT_EQ(stat_of(np, "peer_rpc_server_rx", as_a), 0u) << np.call("get_stats").out;
    attacker.terminate();
  }

  uint32_t a_id = 0;
};

TEST_F(RelayedSenders, AForgedRelayedSenderIsNobodyWhetherOrNotTheGatewayReachesTheSenderDirectly) {
  DatagramCounter lan(h, kOnlyA), own(p, kOwnPort);
  ASSERT_TRUE(lan.ok() && own.ok());
  NodeProcess nr("rs-r", r.name(), fleet_node_toml("rs-r", "10.150.0.2/24", "listeners = [\"tcp://0.0.0.0:11010\"]\n"));
  NodeProcess np("rs-p", p.name(), p_toml());
  const uint32_t r_id = peer_id_of(nr), p_id = peer_id_of(np);
  ASSERT_NE(r_id, 0u);
  ASSERT_NE(p_id, 0u);
  int next_x = 9;
  for (const bool a_direct : {false, true}) {
    SCOPED_TRACE(a_direct ? "A linked to P" : "A behind the relay");
    std::vector<std::string> uris = {"tcp://10.87.2.1:11010"};
    if (a_direct) {
      join_veth(p, a, "10.87.5.", "rsp5", "rsa5");
      uris.push_back("tcp://10.87.5.1:11010");
    }
    NodeProcess na("rs-a", a.name(), member_toml("rs-a", kAddrA, uris));
    a_id = peer_id_of(na);
    ASSERT_NE(a_id, 0u);
    // P's way to A: through R, or the link of their own.
    ASSERT_TRUE(eventually([&] {
      const auto route = wait_for_route(np, kAddrA);
      return !route.is_null() && route["peer_id"].get<uint32_t>() == a_id &&
             route["next_hop_peer_id"].get<uint32_t>() == (a_direct ? a_id : r_id);
    })) << np.call("running_info").out;
    expect_a_gets_through(lan, own);
    {
      SCOPED_TRACE("X linked to P");
      expect_forgery_refused(xd, "10.150.0." + std::to_string(next_x++), "tcp://10.87.4.1:11010", p_id, np, np,
                             lan, own);
    }
    {
      SCOPED_TRACE("X through the relay");
      expect_forgery_refused(xr, "10.150.0." + std::to_string(next_x++), "tcp://10.87.3.1:11010", r_id, np, nr,
                             lan, own);
    }
    // A still gets through after the forgeries.
    expect_a_gets_through(lan, own);
    na.terminate();
  }
  np.terminate();
  nr.terminate();
}

}  // namespace
}  // namespace tessarin::e2e
