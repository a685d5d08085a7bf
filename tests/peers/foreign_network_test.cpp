// A relay hosts other networks' peers: admission and its refusals, the caps
// on hosted networks, peers and connections, identity texts, removal of an
// entry when its peers leave, and packets between hosted peers on one relay
// and across two relays. Whole peer managers over ring tunnels on a fake
// clock.
#include <gtest/gtest.h>

#include <deque>
#include <map>

#include "node/ctx_fixture.h"
#include "peers/foreign_network_client.h"
#include "peers/foreign_network_manager.h"
#include "peers/foreign_network_rpc.h"
#include "peers/hub_net.h"
#include "route/foreign_entry_route.h"
#include "route/peer_route.h"
#include "rpc/util.h"
#include "support/co_run.h"
#include "tunnel/ring_tunnel.h"

namespace tessarin::peers {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::body_of;
using test::ip_packet;

std::string identity_toml(const std::string& network, const std::string& secret) {
  std::string t = "network_identity = { network_name = \"" + network + "\"";
  if (!secret.empty()) t += ", network_secret = \"" + secret + "\"";
  return t + " }\n";
}

struct Node {
  std::shared_ptr<node::GlobalCtx> ctx;
  PacketRecvChan chan = std::make_shared<async::Channel<tunnel::ZCPacket>>(256);
  std::shared_ptr<ForeignNetworkClientMap> client;
  std::shared_ptr<ForeignNetworkManager> manager;
  std::shared_ptr<PeerManager> pm;
  std::shared_ptr<route::PeerRoute> route;
  std::shared_ptr<std::deque<tunnel::ZCPacket>> nic = std::make_shared<std::deque<tunnel::ZCPacket>>();
};

class ForeignNetworkTest : public node::testing::CtxFixture {
 protected:
  void TearDown() override {
    for (auto& [id, n] : nodes) {
      n.manager->stop();
      n.client->stop();
      n.route->stop();
      n.pm->stop();
    }
    rpc::test::settle(io);
    for (auto& [id, n] : nodes) n.ctx->stop();
    nodes.clear();
    rpc::test::settle(io);
  }

  Node& add_node(uint32_t id, const std::string& toml, ForeignNetworkLimits limits = {}) {
    auto& n = nodes[id];
    n.ctx = make_ctx(toml);
    const PeerConnDeps deps{
        .ex = io.get_executor(), .ctx = n.ctx, .sessions = std::make_shared<PeerSessionStore>(clock)};
    n.client = std::make_shared<ForeignNetworkClientMap>(n.ctx, io.get_executor(), n.chan, id);
    n.manager = ForeignNetworkManager::create({.deps = deps, .my_peer_id = id, .hub_chan = n.chan, .limits = limits,
                                               .services = route::foreign_entry_route_services()});
    PeerManagerParams p{.deps = deps, .my_peer_id = id, .packet_recv_chan = n.chan, .foreign_host = n.manager,
                        .foreign_client = n.client, .max_direct_conns_per_peer = limits.max_direct_conns_per_peer};
    p.rpc_options.client.clock = clock;
    p.rpc_options.server.clock = clock;
    n.pm = std::make_shared<PeerManager>(std::move(p));
    route::PeerRouteOptions ro;
    ro.seed = id;
    n.route = route::PeerRoute::create(io.get_executor(), id, n.ctx, n.pm->rpc_manager(), ro);
    auto route = n.route;
    n.pm->set_route(route, [route](std::shared_ptr<RouteInterface> iface) -> Result<void> {
      auto r = route->open(std::move(iface));
      if (!r) return std::unexpected(r.error());
      return {};
    });
    n.manager->set_owners_lookup(route::foreign_network_owners(n.route));
    n.client->start();
    tessarin::test::run_until_done(io, n.pm->start());
    tessarin::test::start(io, [pm = n.pm, nic = n.nic]() -> asio::awaitable<void> {
      while (auto p = co_await pm->recv_for_nic()) nic->push_back(std::move(*p));
    });
    return n;
  }

  // `a` dials `b`; the accepting side's result.
  CoreResult<void> link(uint32_t a, uint32_t b) {
    auto [ta, tb] = tunnel::create_ring_tunnel_pair();
    auto server = std::make_shared<std::optional<CoreResult<void>>>();
    tessarin::test::start(io, [this, b, server, tb = std::move(tb)]() mutable -> asio::awaitable<void> {
      *server = co_await nodes.at(b).pm->add_tunnel_as_server(std::move(tb), true);
    });
    auto client =
        tessarin::test::run_until_done(io, nodes.at(a).pm->add_client_tunnel(std::move(ta), std::nullopt, true));
    while (!*server) io.run_one();
    rpc::test::settle(io);
    if (!client && **server) return std::unexpected(client.error());
    return **server;
  }

  void run_for(std::chrono::milliseconds total) {
    for (std::chrono::milliseconds t{0}; t < total; t += 50ms) {
      clock->advance(50ms);
      rpc::test::settle(io);
    }
  }

  bool route_between(uint32_t a, uint32_t b, std::chrono::milliseconds limit = 60s) {
    for (std::chrono::milliseconds t{0}; t < limit; t += 50ms) {
      if (nodes.at(a).route->get_next_hop_with_policy(b, NextHopPolicy::LeastHop) &&
          nodes.at(b).route->get_next_hop_with_policy(a, NextHopPolicy::LeastHop)) {
        return true;
      }
      run_for(50ms);
    }
    return false;
  }

  // Sends an IP packet from `a`'s address to `b`'s and returns the bodies
  // `b`'s adapter side read.
  std::vector<std::string> carry(uint32_t a, const std::string& src, const std::string& dst, uint32_t b) {
    auto r = tessarin::test::run_until_done(
        io, nodes.at(a).pm->send_msg_by_ip(ip_packet(src, dst, "across"), asio::ip::make_address(dst), true));
    EXPECT_TRUE(r) << r.error().to_string();
    run_for(200ms);
    std::vector<std::string> out;
    for (auto& p : *nodes.at(b).nic) out.push_back(body_of(p));
    nodes.at(b).nic->clear();
    return out;
  }

  uint64_t hosted_counter(uint32_t relay, const std::string& network, const std::string& name) {
    return nodes.at(relay).ctx->get_stats_manager()->get_counter(name, {{"network_name", network}}).get();
  }

  std::map<uint32_t, Node> nodes;
};

const std::string kRelayToml = identity_toml("relaynet", "relay-secret") + "hostname = \"relay\"\n" +
                               "[flags]\nrelay_network_whitelist = \"veh open\"\n";

TEST_F(ForeignNetworkTest, AdmitsMembersOfAWhitelistedNetworkAndRefusesTheRest) {
  add_node(1, kRelayToml);
  add_node(10, identity_toml("veh", "veh-secret"));
  ASSERT_TRUE(link(10, 1));

  auto entry = nodes.at(1).manager->get_entry("veh");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->ctx()->get_hostname(), "PublicServer_relay");
  EXPECT_TRUE(entry->ctx()->get_feature_flags().is_public_server);
  EXPECT_TRUE(entry->relay_data_allowed());
  const auto hosted = nodes.at(1).manager->list_foreign_networks();
  ASSERT_EQ(hosted.size(), 1u);
  EXPECT_EQ(hosted[0].peer_ids, std::vector<uint32_t>{10});
  EXPECT_EQ(nodes.at(1).manager->networks_of_peer(10), std::set<std::string>{"veh"});

  struct Case {
    uint32_t id;
    std::string toml;
    std::string error_start;
  };
  const std::vector<Case> cases = {
      {11, identity_toml("other", "s"), "network other not in whitelist"},
      {12, identity_toml("veh", "not-the-secret"),
       "foreign peer identity not trusted. exp: network_name: veh, digest: "},
  };
  for (const auto& c : cases) {
    add_node(c.id, c.toml);
    auto r = link(c.id, 1);
    ASSERT_FALSE(r) << c.toml;
    const std::string text = r.error().to_string();
    EXPECT_NE(text.find(c.error_start), std::string::npos) << text;
    EXPECT_EQ(text.find("not-the-secret"), std::string::npos) << text;
    EXPECT_TRUE(nodes.at(1).manager->networks_of_peer(c.id).empty()) << text;
  }
  EXPECT_FALSE(nodes.at(1).manager->get_entry("other"));
  const auto after = nodes.at(1).manager->list_foreign_networks();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].peer_ids, std::vector<uint32_t>{10});
}

TEST_F(ForeignNetworkTest, CapsRefuseAndUndoTheirBookkeeping) {
  add_node(1, kRelayToml, {.max_networks = 1, .max_peers_per_network = 1, .max_direct_conns_per_peer = 2});
  add_node(10, identity_toml("veh", "veh-secret"));
  add_node(11, identity_toml("veh", "veh-secret"));
  add_node(12, identity_toml("open", "open-secret"));
  ASSERT_TRUE(link(10, 1));
  ASSERT_TRUE(link(10, 1));

  struct Case {
    uint32_t from;
    std::string error;
  };
  const std::vector<Case> cases = {
      {10, "too many direct conns, cur: 2, max: 2"},
      {11, "too many peers in foreign network veh, max: 1"},
      {12, "too many foreign networks hosted, max: 1"},
  };
  for (const auto& c : cases) {
    auto r = link(c.from, 1);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().value(), c.error);
  }
  auto& m = *nodes.at(1).manager;
  EXPECT_EQ(m.networks_of_peer(10), std::set<std::string>{"veh"});
  EXPECT_TRUE(m.networks_of_peer(11).empty());
  EXPECT_TRUE(m.networks_of_peer(12).empty());
  EXPECT_EQ(m.list_foreign_networks().size(), 1u);
  EXPECT_EQ(m.get_entry("veh")->peer_map()->open_conn_count(10), 2u);
}

TEST_F(ForeignNetworkTest, AFailedFirstAdmissionRemovesTheNewEntry) {
  add_node(1, kRelayToml, {.max_peers_per_network = 0});
  add_node(10, identity_toml("veh", "veh-secret"));
  auto r = link(10, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().value(), "too many peers in foreign network veh, max: 0");
  EXPECT_FALSE(nodes.at(1).manager->get_entry("veh"));
  EXPECT_TRUE(nodes.at(1).manager->networks_of_peer(10).empty());
}

TEST_F(ForeignNetworkTest, EntryGoesWhenItsLastPeerLeaves) {
  add_node(1, kRelayToml);
  add_node(10, identity_toml("veh", "veh-secret"));
  ASSERT_TRUE(link(10, 1));
  std::weak_ptr<ForeignNetworkEntry> entry = nodes.at(1).manager->get_entry("veh");
  ASSERT_FALSE(entry.expired());

  for (uint32_t id : nodes.at(10).client->list_peers()) nodes.at(10).client->close_peer(id);
  run_for(5s);
  EXPECT_FALSE(nodes.at(1).manager->get_entry("veh"));
  EXPECT_TRUE(nodes.at(1).manager->networks_of_peer(10).empty());
  EXPECT_TRUE(nodes.at(1).manager->list_foreign_networks().empty());
}

TEST_F(ForeignNetworkTest, LostEventsKeepAnEntryWhosePeersAreConnected) {
  add_node(1, kRelayToml);
  add_node(10, identity_toml("veh", "veh-secret"));
  ASSERT_TRUE(link(10, 1));
  auto entry = nodes.at(1).manager->get_entry("veh");
  ASSERT_TRUE(entry);
  // Far more events than the bus holds, before the handler runs again.
  for (int i = 0; i < 10000; ++i) entry->ctx()->issue_event(node::event::CredentialChanged{});
  run_for(1s);
  EXPECT_EQ(nodes.at(1).manager->get_entry("veh"), entry);
  const auto hosted = nodes.at(1).manager->list_foreign_networks();
  ASSERT_EQ(hosted.size(), 1u);
  EXPECT_EQ(hosted[0].peer_ids, std::vector<uint32_t>{10});
}

TEST_F(ForeignNetworkTest, HostedPeersReachEachOtherThroughOneRelay) {
  add_node(1, kRelayToml);
  add_node(10, identity_toml("veh", "veh-secret") + "ipv4 = \"10.146.0.10/24\"\n");
  add_node(11, identity_toml("veh", "veh-secret") + "ipv4 = \"10.146.0.11/24\"\n");
  ASSERT_TRUE(link(10, 1));
  ASSERT_TRUE(link(11, 1));
  ASSERT_TRUE(route_between(10, 11));

  const auto before = hosted_counter(1, "veh", "traffic_packets_forwarded");
  EXPECT_EQ(carry(10, "10.146.0.10", "10.146.0.11", 11), std::vector<std::string>{"across"});
  EXPECT_GT(hosted_counter(1, "veh", "traffic_packets_forwarded"), before);
}

TEST_F(ForeignNetworkTest, TwoRelaysCarryAHostedNetworkBetweenThem) {
  add_node(1, kRelayToml);
  add_node(2, kRelayToml);
  add_node(10, identity_toml("veh", "veh-secret") + "ipv4 = \"10.146.0.10/24\"\n");
  add_node(11, identity_toml("veh", "veh-secret") + "ipv4 = \"10.146.0.11/24\"\n");
  ASSERT_TRUE(link(2, 1));
  ASSERT_TRUE(link(10, 1));
  ASSERT_TRUE(link(11, 2));
  ASSERT_TRUE(route_between(10, 11));

  EXPECT_EQ(carry(10, "10.146.0.10", "10.146.0.11", 11), std::vector<std::string>{"across"});
  EXPECT_EQ(carry(11, "10.146.0.11", "10.146.0.10", 10), std::vector<std::string>{"across"});
  EXPECT_GT(hosted_counter(1, "veh", "traffic_packets_foreign_forward_tx"), 0u);
}

TEST(ForeignIdentityText, ShowsTheNameAndAFingerprintOnly) {
  const auto id = config::NetworkIdentity::make("veh", "veh-secret");
  const auto text = identity_text(id);
  EXPECT_EQ(text.rfind("network_name: veh, digest: ", 0), 0u) << text;
  EXPECT_EQ(text.size(), std::string("network_name: veh, digest: ").size() + 8);
  EXPECT_EQ(text.find("veh-secret"), std::string::npos);
  const config::NetworkIdentity bare{.network_name = "x", .network_secret = std::nullopt,
                                     .network_secret_digest = std::nullopt};
  EXPECT_EQ(identity_text(bare), "network_name: x, digest: none");
}

TEST(ForeignRpcTransport, FailsOnceTheNetworkIsGone) {
  boost::asio::io_context io;
  auto chan = std::make_shared<async::Channel<tunnel::ZCPacket>>(4);
  ForeignNetworkRpcTransport t(std::weak_ptr<PeerMap>{}, chan, 7);
  auto packet = tunnel::ZCPacket::new_with_payload(std::vector<uint8_t>{1});
  packet.fill_peer_manager_hdr(7, 8, tunnel::PacketType::RpcReq);
  auto r = tessarin::test::run_until_done(io, t.send(std::move(packet), 8));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full_text(), "peer map is gone");
}

}  // namespace
}  // namespace tessarin::peers
