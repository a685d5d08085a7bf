// A relay hosts other networks' peers: admission and its refusals, the caps
// on hosted networks, peers and connections, identity texts, removal of an
// entry when its peers leave, and packets between hosted peers on one relay
// and across two relays. Whole peer managers over ring tunnels on a fake
// clock.
#include <gtest/gtest.h>

#include <deque>
#include <map>

#include "peers/foreign/foreign_network_rpc.h"
#include "peers/foreign_net.h"
#include "node/log_capture.h"

namespace tessarin::peers {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::body_of;
using test::ip_packet;

using test::identity_toml;

class ForeignNetworkTest : public test::ForeignNet {};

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
    bool without_digest = false;
  };
  const std::vector<Case> cases = {
      {11, identity_toml("other", "s"), "network other not in whitelist"},
      // Neither a digest nor a credential the network vouches for.
      {12, identity_toml("veh", ""), "foreign peer identity not trusted. exp: network_name: veh, digest: ", true},
  };
  for (const auto& c : cases) {
    add_node(c.id, c.toml, {}, [&](config::TomlConfigLoader& cfg) {
      if (!c.without_digest) return;
      cfg.set_network_identity(
          {.network_name = "veh", .network_secret = std::nullopt, .network_secret_digest = std::nullopt});
    });
    auto r = link(c.id, 1);
    ASSERT_FALSE(r) << c.toml;
    const std::string text = r.error().to_string();
    EXPECT_NE(text.find(c.error_start), std::string::npos) << text;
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
  // Refusals of different kinds at one instant: each writes its line, as
  // the log holds back only repeats of one kind.
  node::testing::LogCapture log("tessarin::peers::foreign_network_manager");
  for (const auto& c : cases) {
    auto r = link(c.from, 1);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().value(), c.error);
    EXPECT_TRUE(log.contains("refuse foreign peer: " + c.error)) << c.error;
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
  for (bool secure : {false, true}) {
    SCOPED_TRACE(secure ? "secure mode" : "legacy");
    auto keys = [&] { return secure ? test::secure_mode_toml() : std::string(); };
    const uint32_t b = secure ? 100 : 0;
    add_node(b + 1, kRelayToml + keys());
    add_node(b + 2, kRelayToml + keys());
    add_node(b + 10, identity_toml("veh", "veh-secret") + "ipv4 = \"10.146.0.10/24\"\n" + keys());
    add_node(b + 11, identity_toml("veh", "veh-secret") + "ipv4 = \"10.146.0.11/24\"\n" + keys());
    ASSERT_TRUE(link(b + 2, b + 1));
    ASSERT_TRUE(link(b + 10, b + 1));
    ASSERT_TRUE(link(b + 11, b + 2));
    ASSERT_TRUE(route_between(b + 10, b + 11));

    EXPECT_EQ(carry(b + 10, "10.146.0.10", "10.146.0.11", b + 11), std::vector<std::string>{"across"});
    EXPECT_EQ(carry(b + 11, "10.146.0.11", "10.146.0.10", b + 10), std::vector<std::string>{"across"});
    EXPECT_GT(hosted_counter(b + 1, "veh", "traffic_packets_foreign_forward_tx"), 0u);
  }
}

// Node 2 of the home network hosts "veh" too, where its id is 11.
class OtherHostRoute final : public RouteTrait {
 public:
  std::optional<RoutePeerId> get_next_hop_with_policy(RoutePeerId, NextHopPolicy) const override { return {}; }
  std::optional<pb::peer_rpc::RoutePeerInfo> get_peer_info(RoutePeerId) const override { return {}; }
  std::optional<RoutePeerId> get_peer_id_by_ipv4(const asio::ip::address_v4&) const override { return {}; }
  std::optional<RoutePeerId> get_peer_id_by_ipv6(const asio::ip::address_v6&) const override { return {}; }
  PeerGroups get_peer_groups(RoutePeerId) const override { return std::make_shared<std::vector<std::string>>(); }
  std::vector<RouteEntry> list_routes() const override { return {}; }
  std::chrono::steady_clock::time_point last_update_time() const override { return {}; }
  Ipv4CidrSet list_proxy_cidrs() const override { return {}; }
  std::vector<RoutePeerId> get_foreign_network_owners(const std::string&,
                                                      const std::optional<std::vector<uint8_t>>&) const override {
    return {2};
  }
  std::optional<RoutePeerId> get_foreign_network_my_peer_id(const std::string&, RoutePeerId) const override {
    return {};
  }
  std::string dump() const override { return {}; }
};

// Relay 1's entry of "veh" (id 5) on its own, with `hub` as the hub's inbox;
// peer 11 of "veh" is hosted by node 2.
std::shared_ptr<ForeignNetworkEntry> entry_beside_other_host(asio::io_context& io, std::shared_ptr<async::Clock> clock,
                                                             test::ForeignNode& relay, PacketRecvChan hub) {
  auto route = std::make_shared<OtherHostRoute>();
  return ForeignNetworkEntry::create(
      {.ex = io.get_executor(), .node_ctx = relay.ctx, .network = config::NetworkIdentity::make("veh", "veh-secret"),
       .my_peer_id = 5, .sessions = std::make_shared<PeerSessionStore>(clock), .hub_chan = std::move(hub),
       .owners = [](const std::string&, const std::optional<config::SecretDigest>&) { return std::vector<uint32_t>{11}; },
       .home_routes = [route] { return std::vector<std::shared_ptr<RouteTrait>>{route}; }});
}

// A hosted network's loop never waits for this node's receive path: while
// the hub's inbox is full, packets for a peer that another node hosts are
// dropped and counted, and the packets behind them still go on.
TEST_F(ForeignNetworkTest, AFullHubInboxDropsAndTheHostedNetworkGoesOn) {
  auto& relay = add_node(1, kRelayToml);
  auto hub = std::make_shared<PacketInbox>(1);
  ASSERT_TRUE(hub->try_send(test::small_packet(9, 1, tunnel::PacketType::Data)));
  auto entry = entry_beside_other_host(io, clock, relay, hub);
  ASSERT_TRUE(entry->start({}));
  const auto rx_before = hosted_counter(1, "veh", "traffic_packets_rx");
  for (auto type : {tunnel::PacketType::RpcReq, tunnel::PacketType::Data}) {
    ASSERT_TRUE(entry->packet_chan()->try_send(test::small_packet(7, 11, type)));
  }
  ASSERT_TRUE(entry->packet_chan()->try_send(test::small_packet(7, 5, tunnel::PacketType::RpcReq)));
  run_for(200ms);
  EXPECT_EQ(entry->drops().get(HubDrop::NextHopFull), 2u);
  EXPECT_EQ(hosted_counter(1, "veh", "traffic_packets_rx"), rx_before + 1) << "the RPC behind them reached the entry";
  EXPECT_EQ(hub->size(), 1u);

  // Room again: the next one leaves, wrapped for the other host.
  ASSERT_TRUE(hub->try_recv());
  ASSERT_TRUE(entry->packet_chan()->try_send(test::small_packet(7, 11, tunnel::PacketType::Data)));
  run_for(200ms);
  auto wrapped = hub->try_recv();
  ASSERT_TRUE(wrapped);
  const auto h = wrapped->try_peer_manager_header();
  EXPECT_EQ(h->packet_type(), uint8_t(tunnel::PacketType::ForeignNetworkPacket));
  EXPECT_EQ(h->to_peer_id(), 2u);
  EXPECT_EQ(h->from_peer_id(), 5u);
  entry->stop();
  rpc::test::settle(io);
}

// As in the node's own network, the relay's own packets in a hosted network
// are sent, not forwarded: only a member's count as forwarded, and only a
// member's count a hop (its members take a counter of 1 as the relay's own).
TEST_F(ForeignNetworkTest, OnlyMembersPacketsCountAsForwarded) {
  auto& relay = add_node(1, kRelayToml);
  auto hub = std::make_shared<PacketInbox>(8);
  auto entry = entry_beside_other_host(io, clock, relay, hub);
  ASSERT_TRUE(entry->start({}));
  struct Case {
    const char* name;
    uint32_t from;
    uint64_t forwarded;
    uint8_t counter;
  };
  for (const auto& c : {Case{"a member's", 7, 1, 2}, Case{"the relay's own", 5, 0, 1}}) {
    SCOPED_TRACE(c.name);
    const auto before = hosted_counter(1, "veh", "traffic_packets_forwarded");
    ASSERT_TRUE(entry->packet_chan()->try_send(test::small_packet(c.from, 11, tunnel::PacketType::Data)));
    run_for(200ms);
    EXPECT_EQ(hosted_counter(1, "veh", "traffic_packets_forwarded"), before + c.forwarded);
    auto wrapped = hub->try_recv();
    ASSERT_TRUE(wrapped);
    auto inner = std::move(*wrapped).foreign_network_packet();
    ASSERT_TRUE(inner);
    EXPECT_EQ(inner->try_peer_manager_header()->forward_counter(), c.counter);
  }
  EXPECT_EQ(entry->drops().total(), 0u);
  entry->stop();
  rpc::test::settle(io);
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
