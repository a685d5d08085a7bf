// Hole punching between node programs behind nftables NAT routers: two hosts
// reach each other first through a relay on the public segment, then punch a
// direct path when their pair of NATs allows it. The public segment is
// 11.51.100.0/24 (counted as public by the punch checks; never routed out of
// the lab's namespaces) with a STUN server (coturn) on .1 and .2 and the
// relay on .1; one case puts a UPnP IGD (miniupnpd) on a router. Needs
// root, nftables, coturn and miniupnpd.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "node_process.h"
#include "support/nat_lab.h"
#include "support/upnp_gateway.h"

namespace tessarin::e2e {
namespace {

enum class Router { FullCone, PortRestricted, Symmetric };

// Router k: WAN 11.51.100.1k, LAN 10.k.0.0/24, host 10.k.0.2.
std::string nft_rules(int k, Router kind) {
  const std::string wan = fmt::format("w{}", k);
  std::string post = fmt::format("oifname \"{}\" masquerade", wan), pre;
  switch (kind) {
    case Router::FullCone:  // the kernel keeps the host's port; anyone may send to it
      pre = fmt::format("iifname \"{}\" udp dport 1024-65535 dnat to 10.{}.0.2", wan, k);
      break;
    case Router::PortRestricted:  // answers only from where the host sent
      break;
    case Router::Symmetric:  // a fresh random port for every destination
      post += " random";
      break;
  }
  // Like a home router, it takes no unsolicited datagram for itself: one that
  // it answered with an ICMP error would leave a connection entry that the
  // host's own mapping then clashes with (and gets another port).
  return fmt::format(
      "table ip nat {{ chain post {{ type nat hook postrouting priority 100; {}; }}; "
      "chain pre {{ type nat hook prerouting priority -100; {}{} }}; }}; "
      "table ip filter {{ chain input {{ type filter hook input priority 0; iifname \"{}\" ct state new drop; }}; }}",
      post, pre, pre.empty() ? "" : ";", wan);
}

class PunchLab : public ::testing::Test {
 protected:
  std::string tag = std::to_string(::getpid() % 100000);
  std::string pub = "tpl-pub-" + tag;
  std::string router(int k) const { return fmt::format("tpl-r{}-{}", k, tag); }
  std::string host(int k) const { return fmt::format("tpl-h{}-{}", k, tag); }
  test::Process stun;
  std::vector<test::NatLabRouter> lab;  // set by build()

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    if (test::sh("command -v turnserver") != 0 || test::sh("command -v nft") != 0)
      GTEST_SKIP() << "needs coturn and nftables";
  }

  // Builds the lab with the two routers' kinds and starts the STUN server.
  void build(Router r1, Router r2) {
    lab = {{router(1), host(1), nft_rules(1, r1)}, {router(2), host(2), nft_rules(2, r2)}};
    const auto steps = test::nat_lab_setup(pub, lab);
    for (const auto& s : steps) ASSERT_EQ(test::sh(s), 0) << s;
    stun = test::Process({.argv = {"turnserver", "-n", "--listening-ip", "11.51.100.1", "--listening-ip",
                                   "11.51.100.2", "--listening-port", "3478", "--stun-only", "--no-cli", "--no-tls",
                                   "--no-dtls"},
                          .netns = pub,
                          .stop_signal = SIGTERM});
    ASSERT_GT(stun.pid(), 0);
    ASSERT_TRUE(eventually([&] {
      return capture("ip netns exec " + pub + " ss -lun").out.find("11.51.100.2:3478") != std::string::npos;
    }, std::chrono::seconds(20)));
  }

  // A third host on the public segment, 11.51.100.99, that runs nothing and
  // counts every UDP and TCP packet that reaches its interface.
  std::string victim() const { return "tpl-v-" + tag; }
  bool victim_up = false;
  void add_victim() {
    for (const std::string& s : {
             "ip netns add " + victim(),
             "ip -n " + victim() + " link set lo up",
             fmt::format("ip -n {} link add v0 type veth peer name pv netns {}", victim(), pub),
             fmt::format("ip -n {} link set pv master br0 up", pub),
             "ip -n " + victim() + " addr add 11.51.100.99/24 dev v0",
             "ip -n " + victim() + " link set v0 up",
             "ip netns exec " + victim() +
                 " nft 'table ip count { chain in { type filter hook prerouting priority -300; "
                 "meta l4proto { udp, tcp } counter; }; }'",
         })
      ASSERT_EQ(test::sh(s), 0) << s;
    victim_up = true;
  }
  uint64_t victim_packets() { return counted_packets(victim(), "count"); }
  // The count of the first counter in table `table` of namespace `ns`.
  static uint64_t counted_packets(const std::string& ns, const std::string& table) {
    const auto out = capture("ip netns exec " + ns + " nft list table ip " + table).out;
    const auto at = out.find("packets ");
    return at == std::string::npos ? ~uint64_t(0) : std::stoull(out.substr(at + 8));
  }
  // The last "round" line of a hostile peer's punch-at attack: jobs taken
  // and request bytes sent so far.
  static std::pair<uint64_t, uint64_t> punch_rounds(const NodeProcess& attacker, int& rounds) {
    std::istringstream in(attacker.stdout_text());
    std::string line;
    uint64_t taken = 0, bytes = 0;
    rounds = 0;
    while (std::getline(in, line)) {
      if (!line.starts_with("round ")) continue;
      ++rounds;
      const auto s = line.find(" sent "), b = line.find(" bytes ");
      if (s == std::string::npos || b == std::string::npos) continue;
      taken += std::stoull(line.substr(s + 6));
      bytes = std::stoull(line.substr(b + 7));
    }
    return {taken, bytes};
  }

  void TearDown() override {
    if (::geteuid() != 0) return;
    if (victim_up) test::sh("ip netns del " + victim());
    stun = test::Process();
    for (int k = 1; k <= 2; ++k) std::filesystem::remove_all("/etc/netns/" + host(k));
    for (const auto& s : test::nat_lab_teardown(pub, lab)) test::sh(s);
  }

  // The node's built-in TCP STUN servers answer from the lab's STUN server:
  // "ip netns exec" shows the host namespace this hosts file.
  void lab_tcp_stun_names(int k) {
    const std::string dir = "/etc/netns/" + host(k);
    std::filesystem::create_directories(dir);
    std::ofstream hosts(dir + "/hosts");
    hosts << "127.0.0.1 localhost\n";
    int i = 0;
    for (const char* name : {"stun.hot-chilli.net", "stun.fitauto.ru", "stun.internetcalls.com", "stun.voip.aebc.com",
                             "stun.voipbuster.com", "stun.voipstunt.com", "stun.sipnet.ru"})
      hosts << "11.51.100." << (1 + i++ % 2) << " " << name << "\n";
  }

  static std::string relay_toml() {
    return "instance_name = \"relay\"\nhostname = \"relay\"\nstun_servers = []\nstun_servers_v6 = []\n"
           "listeners = [\"tcp://0.0.0.0:11010\"]\n[flags]\nno_tun = true\n"
           "[network_identity]\nnetwork_name = \"fleet\"\nnetwork_secret = \"fleet-secret\"\n";
  }
  // A host's node: no listener of its own (nothing to dial directly), the
  // lab's STUN servers, the relay as its only configured peer.
  static std::string host_toml(const std::string& name, const std::string& ipv4, const std::string& flags = "") {
    return "instance_name = \"" + name + "\"\nhostname = \"" + name +
           "\"\nstun_servers = [\"11.51.100.1:3478\", \"11.51.100.2:3478\"]\nstun_servers_v6 = []\nipv4 = \"" + ipv4 +
           "\"\nlisteners = []\n[[peer]]\nuri = \"tcp://11.51.100.1:11010\"\n[flags]\nno_tun = true\n" + flags +
           "[network_identity]\nnetwork_name = \"fleet\"\nnetwork_secret = \"fleet-secret\"\n";
  }

  static uint64_t peer_id_of(NodeProcess& n) {
    auto info = n.wait_running_info();
    return info.is_null() ? 0 : info["my_node_info"]["peer_id"].get<uint64_t>();
  }

  // The connection of `node` to `peer` over the given scheme from the other
  // router's WAN address, once there is one.
  static bool has_conn_from(NodeProcess& node, uint64_t peer, const std::string& scheme, const std::string& wan) {
    auto o = node.call("list_peer");
    if (o.status != 0) return false;
    auto list = nlohmann::ordered_json::parse(o.out, nullptr, false);
    for (const auto& p : list["peer_infos"]) {
      if (p["peer_id"].get<uint64_t>() != peer) continue;
      for (const auto& c : p["conns"]) {
        const std::string dump = c.dump();
        if (dump.find("\"" + scheme + "\"") != std::string::npos && dump.find(wan) != std::string::npos) return true;
      }
    }
    return false;
  }

  // The port of the connection of `node` to `peer` over UDP to address `wan`.
  static std::optional<uint16_t> udp_port_of_conn_to(NodeProcess& node, uint64_t peer, const std::string& wan) {
    auto o = node.call("list_peer");
    if (o.status != 0) return std::nullopt;
    auto list = nlohmann::ordered_json::parse(o.out, nullptr, false);
    const std::string prefix = "udp://" + wan + ":";
    for (const auto& p : list["peer_infos"]) {
      if (p["peer_id"].get<uint64_t>() != peer) continue;
      for (const auto& c : p["conns"]) {
        const std::string url = c["tunnel"]["remote_addr"].value("url", "");
        if (url.starts_with(prefix)) return static_cast<uint16_t>(std::stoi(url.substr(prefix.size())));
      }
    }
    return std::nullopt;
  }

  // Whether `node`'s route to the peer at `ipv4` goes to the peer itself.
  static bool direct_route(NodeProcess& node, const std::string& ipv4, uint64_t peer) {
    auto r = wait_for_route(node, ipv4);
    return !r.is_null() && r["next_hop_peer_id"].get<uint64_t>() == peer;
  }

  // Two hosts behind the given routers: relayed first, then direct over a
  // punched UDP tunnel on both sides (a crossed dial still ends in one
  // working session each way).
  void expect_direct_udp(Router r1, Router r2) {
    build(r1, r2);
    NodeProcess relay("relay-" + tag, pub, relay_toml());
    expect_direct_udp_with(relay);
  }
  void expect_direct_udp_with(NodeProcess& relay) {
    NodeProcess a("ha-" + tag, host(1), host_toml("ha", "10.150.0.1/24"));
    NodeProcess b("hb-" + tag, host(2), host_toml("hb", "10.150.0.2/24"));
    const auto relay_id = peer_id_of(relay), a_id = peer_id_of(a), b_id = peer_id_of(b);
    ASSERT_TRUE(relay_id && a_id && b_id) << a.stderr_text() << b.stderr_text();
    auto first = wait_for_route(a, "10.150.0.2");
    ASSERT_FALSE(first.is_null()) << a.stderr_text();
    EXPECT_TRUE(eventually([&] {
      return has_conn_from(a, b_id, "udp", "11.51.100.12") && has_conn_from(b, a_id, "udp", "11.51.100.11");
    }, std::chrono::seconds(120))) << a.call("list_peer").out << "\n" << b.call("list_peer").out;
    EXPECT_TRUE(eventually([&] { return direct_route(a, "10.150.0.2", b_id) && direct_route(b, "10.150.0.1", a_id); }))
        << a.call("running_info").out;
    EXPECT_EQ(a.terminate(), 0) << a.stderr_text();
    EXPECT_EQ(b.terminate(), 0) << b.stderr_text();
    EXPECT_EQ(relay.terminate(), 0) << relay.stderr_text();
  }
};

// In this lab both sides catch each other's punch datagrams and connect at
// once (a crossed dial: a UDP tunnel each way); each keeps a working one.
TEST_F(PunchLab, PortRestrictedToPortRestrictedGoesDirect) {
  expect_direct_udp(Router::PortRestricted, Router::PortRestricted);
}

TEST_F(PunchLab, FullConeToFullConeGoesDirect) { expect_direct_udp(Router::FullCone, Router::FullCone); }

TEST_F(PunchLab, FullConeToPortRestrictedGoesDirect) { expect_direct_udp(Router::FullCone, Router::PortRestricted); }

// A router without a gateway service (no UPnP, no NAT-PMP): the new punch
// listener takes its STUN answer at once, so the symmetric side's first
// round (once both NAT classes are known) finds the cone side's listener
// and goes direct.
TEST_F(PunchLab, SymmetricToFullConeGoesDirectOnTheFirstRound) {
  build(Router::Symmetric, Router::FullCone);
  NodeProcess relay("relay-" + tag, pub, relay_toml());
  const auto started = std::chrono::steady_clock::now();
  ::setenv("TESSARIN_LOG", "info,tessarin::connector::udp_hole_punch=debug", 1);
  NodeProcess a("ha-" + tag, host(1), host_toml("ha", "10.150.0.1/24"));
  ::unsetenv("TESSARIN_LOG");
  NodeProcess b("hb-" + tag, host(2), host_toml("hb", "10.150.0.2/24"));
  const auto a_id = peer_id_of(a), b_id = peer_id_of(b);
  ASSERT_TRUE(a_id && b_id) << a.stderr_text() << b.stderr_text();
  ASSERT_TRUE(eventually([&] {
    return has_conn_from(a, b_id, "udp", "11.51.100.12") && has_conn_from(b, a_id, "udp", "11.51.100.11");
  }, std::chrono::seconds(120))) << a.stderr_text() << "\n" << b.stderr_text();
  const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // Rounds run before both NAT classes were known (a task that the new
  // findings then replace) do not count.
  std::istringstream log(a.stderr_text());
  size_t rounds = 0;
  for (std::string line; std::getline(log, line);)
    rounds += line.find("hole punching round PunchTaskInfo") != std::string::npos && line.find("Unknown") == std::string::npos;
  EXPECT_EQ(rounds, 1u) << a.stderr_text();
  std::cout << "symmetric to full cone: direct " << took << " s after the sides started, " << rounds
            << " punch round(s)\n";
  EXPECT_EQ(a.terminate(), 0) << a.stderr_text();
  EXPECT_EQ(b.terminate(), 0) << b.stderr_text();
  EXPECT_EQ(relay.terminate(), 0) << relay.stderr_text();
}

// Predicted ports are not to be had behind a random-port NAT: the symmetric
// side opens 84 mappings towards the cone side's listener, which walks its
// shuffled port list towards them. An early attempt walks 600 to 799 ports and
// finds a mapping with a probability of about 0.6; later ones walk fewer ports
// and come up to a minute apart, so a node that keeps failing would take many
// minutes to be sure of a hit. Instead the symmetric side gets a fresh start
// (fresh rounds and back-off) every 75 s: about six attempts a life, about one
// life in fifty without a hit, four lives.
TEST_F(PunchLab, SymmetricToPortRestrictedGoesDirectByWalkedPorts) {
  build(Router::Symmetric, Router::PortRestricted);
  NodeProcess relay("relay-" + tag, pub, relay_toml());
  NodeProcess b("hb-" + tag, host(2), host_toml("hb", "10.150.0.2/24"));
  const auto b_id = peer_id_of(b);
  ASSERT_TRUE(b_id) << b.stderr_text();
  bool direct = false;
  std::string last_log;
  for (int life = 0; life < 4 && !direct; ++life) {
    NodeProcess a("ha-" + tag, host(1), host_toml("ha", "10.150.0.1/24"));
    const auto a_id = peer_id_of(a);
    ASSERT_TRUE(a_id) << a.stderr_text();
    direct = eventually([&] {
      return has_conn_from(a, b_id, "udp", "11.51.100.12") && has_conn_from(b, a_id, "udp", "11.51.100.11");
    }, std::chrono::seconds(75));
    if (direct) {
      EXPECT_TRUE(eventually([&] { return direct_route(a, "10.150.0.2", b_id) && direct_route(b, "10.150.0.1", a_id); }))
          << a.call("running_info").out;
    }
    EXPECT_EQ(a.terminate(), 0) << a.stderr_text();
    last_log = a.stderr_text();
  }
  EXPECT_TRUE(direct) << last_log << "\n" << b.stderr_text();
  EXPECT_EQ(b.terminate(), 0) << b.stderr_text();
  EXPECT_EQ(relay.terminate(), 0) << relay.stderr_text();
}

// Two random-port NATs: no method applies; the nodes stay relayed, alive,
// and keep their relayed route.
TEST_F(PunchLab, SymmetricToSymmetricStaysRelayed) {
  build(Router::Symmetric, Router::Symmetric);
  NodeProcess relay("relay-" + tag, pub, relay_toml());
  NodeProcess a("ha-" + tag, host(1), host_toml("ha", "10.150.0.1/24"));
  NodeProcess b("hb-" + tag, host(2), host_toml("hb", "10.150.0.2/24"));
  const auto relay_id = peer_id_of(relay), b_id = peer_id_of(b);
  ASSERT_TRUE(relay_id && b_id);
  // Both know each other's class once their detections have run.
  ASSERT_TRUE(eventually([&] {
    auto r = wait_for_route(a, "10.150.0.2");
    return !r.is_null() && r["stun_info"]["udp_nat_type"] == 6;
  }, std::chrono::seconds(60))) << a.call("running_info").out;
  std::this_thread::sleep_for(std::chrono::seconds(15));
  auto r = wait_for_route(a, "10.150.0.2");
  ASSERT_FALSE(r.is_null()) << a.stderr_text();
  EXPECT_EQ(r["next_hop_peer_id"].get<uint64_t>(), relay_id);
  EXPECT_FALSE(has_conn_from(a, b_id, "udp", "11.51.100.12"));
  EXPECT_FALSE(a.has_exited() || b.has_exited());
  EXPECT_EQ(a.terminate(), 0) << a.stderr_text();
  EXPECT_EQ(b.terminate(), 0) << b.stderr_text();
  EXPECT_EQ(relay.terminate(), 0);
}

// TCP alone (UDP punching off on both sides): both ports keep their mapping
// (the kernel's NAT keeps the source port), both sides exchange mappings and
// open towards each other at once.
TEST_F(PunchLab, TcpSimultaneousOpenThroughPortKeepingNats) {
  build(Router::PortRestricted, Router::PortRestricted);
  lab_tcp_stun_names(1);
  lab_tcp_stun_names(2);
  const std::string flags = "disable_udp_hole_punching = true\n";
  NodeProcess relay("relay-" + tag, pub, relay_toml());
  NodeProcess a("ha-" + tag, host(1), host_toml("ha", "10.150.0.1/24", flags));
  NodeProcess b("hb-" + tag, host(2), host_toml("hb", "10.150.0.2/24", flags));
  const auto a_id = peer_id_of(a), b_id = peer_id_of(b);
  ASSERT_TRUE(a_id && b_id) << a.stderr_text() << b.stderr_text();
  EXPECT_TRUE(eventually([&] {
    return has_conn_from(a, b_id, "tcp", "11.51.100.12") || has_conn_from(b, a_id, "tcp", "11.51.100.11");
  }, std::chrono::seconds(120))) << a.call("running_info").out << "\n" << a.stderr_text();
  EXPECT_TRUE(eventually([&] { return direct_route(a, "10.150.0.2", b_id); })) << a.call("running_info").out;
  EXPECT_EQ(a.terminate(), 0) << a.stderr_text();
  EXPECT_EQ(b.terminate(), 0) << b.stderr_text();
  EXPECT_EQ(relay.terminate(), 0);
}

// A node behind a router with a UPnP IGD maps the punch listener it opens
// for a peer behind a random-port NAT, and the peer comes in through that
// mapping. The router lets no new flow of the node out towards the peer's
// router, so no punched path can form: only the mapping lets the peer in.
// The node renews the mapping before its lease ends and removes it when it
// stops.
TEST_F(PunchLab, SymmetricPeerComesInThroughTheListenersUpnpMapping) {
  build(Router::Symmetric, Router::PortRestricted);
  test::UpnpGateway gateway(router(2), 2, tag);
  ASSERT_EQ(gateway.start(), "");
  // Counts what comes in from the WAN through a mapping (only miniupnpd
  // rewrites destinations on this router), and keeps the node's own new
  // flows from reaching the peer's router.
  ASSERT_EQ(test::sh("ip netns exec " + router(2) +
                     " nft 'table ip guard { chain through { type filter hook forward priority 0; "
                     "iifname \"w2\" ct status dnat counter; "
                     "oifname \"w2\" ip daddr 11.51.100.11 meta l4proto udp ct state new drop; }; }'"),
            0);
  NodeProcess relay("relay-" + tag, pub, relay_toml());
  NodeProcess b("hb-" + tag, host(2), host_toml("hb", "10.150.0.2/24"));
  NodeProcess a("ha-" + tag, host(1), host_toml("ha", "10.150.0.1/24"));
  const auto a_id = peer_id_of(a), b_id = peer_id_of(b);
  ASSERT_TRUE(peer_id_of(relay) && a_id && b_id) << a.stderr_text() << b.stderr_text();

  // The peer connects to the listener's public address; while it does, the
  // router maps that port and forwards the peer's traffic through it.
  uint16_t port = 0;
  ASSERT_TRUE(eventually([&] {
    port = udp_port_of_conn_to(a, b_id, "11.51.100.12").value_or(0);
    return port != 0;
  }, std::chrono::seconds(120))) << a.call("list_peer").out << "\n" << b.stderr_text();
  EXPECT_TRUE(gateway.maps(port)) << port;
  const auto lease_end = [&]() -> uint64_t {
    for (const auto& [p, end] : gateway.udp_leases())
      if (p == port) return end;
    return 0;
  };
  const uint64_t first_end = lease_end();
  EXPECT_NE(first_end, 0u);
  EXPECT_TRUE(eventually([&] { return direct_route(a, "10.150.0.2", b_id) && direct_route(b, "10.150.0.1", a_id); }))
      << a.call("running_info").out;
  const uint64_t through_mapping = counted_packets(router(2), "guard");
  EXPECT_GT(through_mapping, 0u);
  // The node reports the mapping as its listener's public address.
  const std::string event = fmt::format("\"mapped_listener\":\"udp://11.51.100.12:{}\"", port);
  const auto events = b.wait_running_info()["events"];
  EXPECT_TRUE(std::ranges::any_of(events, [&](const nlohmann::ordered_json& e) {
    return e.get<std::string>().find(event) != std::string::npos;
  })) << events.dump();

  // Renewed 240 s after it was made: its lease ends later than it did, and
  // the peer's traffic still comes in through it.
  EXPECT_TRUE(eventually([&] { return lease_end() > first_end; }, std::chrono::seconds(300))) << b.stderr_text();
  EXPECT_TRUE(gateway.maps(port));
  EXPECT_EQ(udp_port_of_conn_to(a, b_id, "11.51.100.12"), port) << a.call("list_peer").out;
  EXPECT_TRUE(eventually([&] { return counted_packets(router(2), "guard") > through_mapping; }));

  EXPECT_EQ(b.terminate(), 0) << b.stderr_text();
  EXPECT_FALSE(gateway.maps(port));
  EXPECT_EQ(lease_end(), 0u);
  EXPECT_EQ(a.terminate(), 0) << a.stderr_text();
  EXPECT_EQ(relay.terminate(), 0) << relay.stderr_text();
}

// A member asks another node, over and over, to punch a third host (UDP
// cone and hard-symmetric walks, TCP connects). The node refuses every job,
// and the third host sees nothing of it at its interface.
TEST_F(PunchLab, PunchRequestsAimedAtAThirdHostSendItNothing) {
  build(Router::PortRestricted, Router::PortRestricted);
  add_victim();
  lab_tcp_stun_names(1);
  NodeProcess relay("relay-" + tag, pub, relay_toml());
  NodeProcess a("ha-" + tag, host(1), host_toml("ha", "10.150.0.1/24"));
  ASSERT_TRUE(peer_id_of(relay) && peer_id_of(a)) << a.stderr_text();
  // Until the node has its own public address it has no punch listener to
  // name: wait for its NAT findings.
  ASSERT_TRUE(eventually([&] {
    auto info = a.wait_running_info();
    if (info.is_null()) return false;
    const auto& si = info["my_node_info"]["stun_info"];
    return si.is_object() && si.value("udp_nat_type", 0) != 0;
  }, std::chrono::seconds(60))) << a.call("running_info").out;
  NodeProcess attacker("hm-" + tag, host(2), host_toml("hm", "10.150.0.9/24"), TESSARIN_HOSTILE_BIN,
                       {"--attack", "punch-at", "--target", "11.51.100.99:7000"});
  int rounds = 0;
  ASSERT_TRUE(eventually([&] {
    punch_rounds(attacker, rounds);
    return rounds >= 8 || attacker.has_exited();
  }, std::chrono::seconds(120))) << attacker.stdout_text() << attacker.stderr_text();
  const auto [taken, bytes] = punch_rounds(attacker, rounds);
  std::this_thread::sleep_for(std::chrono::seconds(5));  // any job taken would have sent by now
  const uint64_t seen = victim_packets();
  EXPECT_EQ(taken, 0u) << attacker.stdout_text();
  EXPECT_GT(bytes, 0u) << attacker.stdout_text();
  EXPECT_EQ(seen, 0u) << "datagrams per request byte: " << double(seen) / double(bytes);
  std::cout << "punch requests to a third host: " << bytes << " request bytes, " << seen
            << " packets at the third host\n";
  EXPECT_EQ(a.terminate(), 0) << a.stderr_text();
  EXPECT_EQ(relay.terminate(), 0) << relay.stderr_text();
}

// One member floods both hosts with punch requests aimed at its own public
// address; the two hosts still punch their direct path.
TEST_F(PunchLab, AFloodOfPunchRequestsLeavesAnotherMembersPunchWorking) {
  build(Router::PortRestricted, Router::PortRestricted);
  NodeProcess relay("relay-" + tag, pub, relay_toml());
  NodeProcess attacker("hm-" + tag, pub,
                       "instance_name = \"hm\"\nhostname = \"hm\"\nstun_servers = [\"11.51.100.1:3478\"]\n"
                       "stun_servers_v6 = []\nipv4 = \"10.150.0.9/24\"\nlisteners = []\n[[peer]]\n"
                       "uri = \"tcp://11.51.100.1:11010\"\n[flags]\nno_tun = true\n[network_identity]\n"
                       "network_name = \"fleet\"\nnetwork_secret = \"fleet-secret\"\n",
                       TESSARIN_HOSTILE_BIN, {"--attack", "punch-at,punch-at,punch-at", "--target", "11.51.100.1:7000"});
  expect_direct_udp_with(relay);
  EXPECT_FALSE(attacker.has_exited()) << attacker.stderr_text();
}

}  // namespace
}  // namespace tessarin::e2e
