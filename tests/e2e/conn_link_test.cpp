// The connection pinger over a real, impaired link: two node programs in
// namespaces joined by a veth pair. Latency must show the link's delay (tc
// netem), a lossy link must show loss (netem, or an nftables drop where the
// kernel has no netem), and a peer that goes silent both ways must lose its
// connection. nftables drops sit in the receiver's input hook, so senders see
// no send error. Nothing here bounds how long the liveness check takes.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "node_process.h"

namespace tessarin::e2e {
namespace {

using test::TestNetns;
constexpr const char* kLink = "connva";  // the impaired end, in namespace a
constexpr int kListenPort = 11030;

// A number the structured form may write as a number or as a text.
double number(const nlohmann::ordered_json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return std::stod(v.get<std::string>());
  return 0;
}

std::string link_node_toml(const std::string& name, const std::string& extra) {
  return "instance_name = \"" + name + "\"\nhostname = \"" + name + "\"\nstun_servers = []\nstun_servers_v6 = []\n" +
         extra + "\n[flags]\nno_tun = true\n[network_identity]\nnetwork_name = \"linknet\"\n" +
         "network_secret = \"linknet-secret\"\n";
}

// ns a 10.79.0.1 (listens on UDP) <-veth-> ns b 10.79.0.2 (dials it).
struct ConnLink : ::testing::Test {
  TestNetns a{"conn-a-" + std::to_string(::getpid())};
  TestNetns b{"conn-b-" + std::to_string(::getpid())};

  void SetUp() override {
    ASSERT_TRUE(a.ok() && b.ok());
    ASSERT_EQ(test::sh(a.ip() + "link add " + kLink + " type veth peer name connvb netns " + b.name()), 0);
    ASSERT_EQ(test::sh(a.ip() + "addr add 10.79.0.1/24 dev " + kLink), 0);
    ASSERT_EQ(test::sh(b.ip() + "addr add 10.79.0.2/24 dev connvb"), 0);
    ASSERT_EQ(test::sh(a.ip() + "link set " + kLink + " up"), 0);
    ASSERT_EQ(test::sh(b.ip() + "link set connvb up"), 0);
  }

  // tc netem on a's end; false when the kernel lacks netem.
  bool netem(const std::string& params) {
    return test::sh("ip netns exec " + a.name() + " tc qdisc add dev " + kLink + " root netem " + params) == 0;
  }
  // Drops `percent` of what arrives at `ns` over `dev` (all of it at 100), in
  // the input hook: the sender sees no error, as on a lossy path (a drop in
  // the output hook would fail the sender's send call instead).
  static bool nft_drop(const TestNetns& ns, const std::string& dev, int percent) {
    const std::string rule = percent >= 100 ? "drop" : "'numgen random mod 100 < " + std::to_string(percent) + " drop'";
    const std::string nft = "ip netns exec " + ns.name() + " nft ";
    return test::sh(nft + "add table inet connlink") == 0 &&
           test::sh(nft + "'add chain inet connlink in { type filter hook input priority 0; }'") == 0 &&
           test::sh(nft + "add rule inet connlink in iifname " + dev + " " + rule) == 0;
  }

  std::unique_ptr<NodeProcess> start_a() {
    const std::string listener = "udp://0.0.0.0:" + std::to_string(kListenPort);
    return std::make_unique<NodeProcess>("conn-a", a.name(),
                                         link_node_toml("conn-a", "listeners = [\"" + listener + "\"]"));
  }
  std::unique_ptr<NodeProcess> start_b() {
    const std::string peer = "udp://10.79.0.1:" + std::to_string(kListenPort);
    return std::make_unique<NodeProcess>("conn-b", b.name(),
                                         link_node_toml("conn-b", "listeners = []\n[[peer]]\nuri = \"" + peer + "\""));
  }
};

uint64_t peer_id_of(NodeProcess& node) {
  auto info = node.wait_running_info();
  return info.is_null() ? 0 : info["my_node_info"]["peer_id"].get<uint64_t>();
}

// The first connection of `node` to `peer` for which `pred` holds, once one
// does; none when the node ended or a few minutes went by (a bound against a
// hung run, not a measurement).
std::optional<nlohmann::ordered_json> wait_for_conn(NodeProcess& node, uint64_t peer,
                                                    const std::function<bool(const nlohmann::ordered_json&)>& pred) {
  for (int i = 0; i < 3000; ++i) {
    if (node.has_exited()) return std::nullopt;
    auto o = node.call("list_peer");
    if (o.status == 0) {
      auto list = nlohmann::ordered_json::parse(o.out, nullptr, false);
      for (const auto& p : list["peer_infos"]) {
        if (number(p["peer_id"]) != double(peer)) continue;
        for (const auto& c : p["conns"]) {
          if (pred(c)) return c;
        }
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return std::nullopt;
}

double latency_us(const nlohmann::ordered_json& conn) {
  return conn.contains("stats") && conn["stats"].is_object() ? number(conn["stats"]["latency_us"]) : 0;
}

TEST_F(ConnLink, LatencyIsAtLeastTheLinkDelay) {
  constexpr int kDelayMs = 30;  // on a's egress: every round trip crosses it once
  if (!netem("delay " + std::to_string(kDelayMs) + "ms")) GTEST_SKIP() << "tc netem is not available in this kernel";
  auto na = start_a();
  auto nb = start_b();
  const auto ida = peer_id_of(*na), idb = peer_id_of(*nb);
  ASSERT_TRUE(ida && idb) << na->stderr_text() << nb->stderr_text();
  for (auto [node, peer] : {std::pair{na.get(), idb}, std::pair{nb.get(), ida}}) {
    auto conn = wait_for_conn(*node, peer, [](const auto& c) { return latency_us(c) > 0; });
    ASSERT_TRUE(conn) << node->stderr_text();
    EXPECT_GE(latency_us(*conn), kDelayMs * 1000.0) << conn->dump();
  }
}

TEST_F(ConnLink, LossyLinkShowsLoss) {
  // Lossy from the start, so the pinger's first pings already meet it; the
  // connectors redial a handshake the link ate.
  if (!netem("loss 35%")) {
    ASSERT_TRUE(nft_drop(b, "connvb", 35));  // what a sends
  }
  auto na = start_a();
  auto nb = start_b();
  const auto idb = peer_id_of(*nb);
  ASSERT_TRUE(idb) << nb->stderr_text();
  auto conn = wait_for_conn(*na, idb, [](const auto& c) { return number(c["loss_rate"]) > 0; });
  ASSERT_TRUE(conn) << na->stderr_text();
  EXPECT_GT(number((*conn)["loss_rate"]), 0.0) << conn->dump();
}

TEST_F(ConnLink, BlackholedPeerIsClosedWithPeerConnRemoved) {
  auto na = start_a();
  auto nb = start_b();
  const auto idb = peer_id_of(*nb);
  ASSERT_TRUE(idb) << nb->stderr_text();
  auto conn = wait_for_conn(*na, idb, [](const auto&) { return true; });
  ASSERT_TRUE(conn) << na->stderr_text();
  const auto conn_id = (*conn)["conn_id"].get<std::string>();

  // Both ways: with packets still coming in, the pinger rightly keeps it.
  ASSERT_TRUE(nft_drop(a, kLink, 100) && nft_drop(b, "connvb", 100));

  // The connection leaves with its record in the event log.
  bool removed = false;
  for (int i = 0; i < 3000 && !removed && !na->has_exited(); ++i) {
    auto info = na->wait_running_info();
    for (const auto& e : info["events"]) {
      auto entry = nlohmann::json::parse(e.get<std::string>(), nullptr, false);
      const auto& ev = entry["event"];
      if (ev.is_object() && ev.contains("PeerConnRemoved") && ev["PeerConnRemoved"]["conn_id"] == conn_id) {
        removed = true;
        EXPECT_EQ(ev["PeerConnRemoved"]["is_closed"], true);
      }
    }
    if (!removed) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(removed) << na->stderr_text();
  // It was the liveness check that gave up on it: over UDP the watcher that
  // finds a dead link within 2 s, else the pinger.
  const auto log = na->stderr_text();
  EXPECT_TRUE(log.find("heard nothing back on the connection while sending") != std::string::npos ||
              log.find("pingpong loss too much pingpong packet") != std::string::npos)
      << log;
}

}  // namespace
}  // namespace tessarin::e2e
