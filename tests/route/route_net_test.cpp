#include "route_net.h"

#include "proto/convert.h"
#include "route/group_proof.h"
#include "rpc/stub.h"

namespace tessarin::route::test {
namespace {

using namespace std::chrono_literals;
using peers::NextHopPolicy;

enum class Shape { Line, Ring, Star };

struct TopologyCase {
  const char* name;
  Shape shape;
  int nodes;
  bool conn_list;  // every node supports the list form
};

class Topology : public RouteNet, public ::testing::WithParamInterface<TopologyCase> {};

TEST_P(Topology, ConvergesWithExpectedNextHops) {
  const auto& c = GetParam();
  for (int i = 1; i <= c.nodes; ++i) {
    auto& n = add_node(static_cast<RoutePeerId>(i));
    auto flags = n.ctx->get_feature_flags();
    flags.support_conn_list_sync = c.conn_list;
    n.ctx->set_feature_flags(flags);
  }
  for (int i = 2; i <= c.nodes; ++i) {
    const auto id = static_cast<RoutePeerId>(i);
    link(c.shape == Shape::Star ? 1 : id - 1, id);
  }
  if (c.shape == Shape::Ring) link(1, static_cast<RoutePeerId>(c.nodes));

  ASSERT_TRUE(run_until_converged(60s)) << c.name;
  const auto n = static_cast<RoutePeerId>(c.nodes);
  switch (c.shape) {
    case Shape::Line:
      EXPECT_EQ(hop(1, n), 2u);
      EXPECT_EQ(hop(n, 1), n - 1);
      EXPECT_EQ(nodes.at(1).route->list_routes().back().cost, c.nodes - 1);
      break;
    case Shape::Ring:
      EXPECT_EQ(hop(1, 2), 2u);
      EXPECT_EQ(hop(1, n), n);
      EXPECT_EQ(hop(2, n), 1u);  // two hops either way round a ring of 4: lowest first hop
      break;
    case Shape::Star:
      EXPECT_EQ(hop(2, n), 1u);
      EXPECT_EQ(hop(1, n), n);
      break;
  }
  // Nothing more to say once converged: a quiet network sends nothing new
  // until the 60 s consistency tick.
  run_for(2s);
  std::uint64_t before = 0;
  for (auto& [id, node] : nodes) before += node.route->sync_requests_sent();
  run_for(20s, 500ms);
  std::uint64_t after = 0;
  for (auto& [id, node] : nodes) after += node.route->sync_requests_sent();
  EXPECT_EQ(after, before) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Shapes, Topology,
                         ::testing::Values(TopologyCase{"line_bitmap", Shape::Line, 6, false},
                                           TopologyCase{"line_list", Shape::Line, 6, true},
                                           TopologyCase{"ring_bitmap", Shape::Ring, 4, false},
                                           TopologyCase{"ring_list", Shape::Ring, 5, true},
                                           TopologyCase{"star_bitmap", Shape::Star, 8, false},
                                           TopologyCase{"star_list", Shape::Star, 8, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Every packet of the first exchanges is lost (a lossy link): the sessions
// try again after their short call timeout, not the RPC default of 5 s.
TEST_F(RouteNet, LostSyncExchangesAreRetriedWithinAboutASecond) {
  // A line: 1 and 3 learn of each other only through sync exchanges.
  for (RoutePeerId i = 1; i <= 3; ++i) add_node(i);
  link(1, 2);
  link(2, 3);
  const auto start = clock->now();
  net->lose = [&](std::uint32_t, std::uint32_t) { return clock->now() - start < 200ms; };
  const auto took = run_until_converged(30s);
  ASSERT_TRUE(took);
  // Fake time: the first tries and their loss, one call timeout, the
  // back-off and the retry's exchange.
  EXPECT_GE(*took, kSyncCallTimeoutFirst);
  EXPECT_LT(*took, kSyncCallTimeoutFirst + 1s);
}

// A node's addresses and listeners are not in its record, but a new
// listener raises the record's version, which is how the others learn to ask
// for them again; nothing else changing, the version stays.
TEST_F(RouteNet, NewListenerRaisesTheRecordVersionOthersSee) {
  for (RoutePeerId i = 1; i <= 3; ++i) add_node(i);
  link(1, 2);
  link(2, 3);
  ASSERT_TRUE(run_until_converged(30s));
  run_for(3s);
  const auto version = [&] { return nodes.at(1).route->get_peer_info(3).value_or(pb::peer_rpc::RoutePeerInfo{}).version; };
  const auto before = version();
  ASSERT_GT(before, 0u);
  run_for(5s, 500ms);
  EXPECT_EQ(version(), before);
  nodes.at(3).ctx->add_running_listener(*Url::parse("udp://0.0.0.0:11010"));
  run_for(3s);
  EXPECT_GT(version(), before);
}

TEST_F(RouteNet, KilledNodeIsPurgedAfterExpiryAndRelearnedWhenBack) {
  for (RoutePeerId i = 1; i <= 4; ++i) add_node(i);
  link(1, 2);
  link(2, 3);
  link(3, 4);
  ASSERT_TRUE(run_until_converged(30s));

  kill(4);
  run_for(3s);
  EXPECT_EQ(hop(1, 4), std::nullopt);  // gone from the table at once...
  EXPECT_TRUE(nodes.at(1).route->get_peer_info(4).has_value());  // ...its record kept for a while
  run_for(70s, 500ms);
  EXPECT_FALSE(nodes.at(1).route->get_peer_info(4).has_value());
  EXPECT_FALSE(nodes.at(2).route->get_peer_info(4).has_value());

  add_node(4, "", /*seed=*/44);  // a restarted process: new session and route ids
  link(3, 4);
  ASSERT_TRUE(run_until_converged(30s));
  EXPECT_EQ(hop(1, 4), 2u);
  EXPECT_TRUE(nodes.at(1).route->get_peer_info(4).has_value());
}

TEST_F(RouteNet, LeastHopAndLeastCostDifferByInjectedCosts) {
  // 1-2-4 is short but expensive; 1-3-5-4 is longer and cheap.
  for (RoutePeerId i = 1; i <= 5; ++i) add_node(i);
  link(1, 2);
  link(2, 4);
  link(1, 3);
  link(3, 5);
  link(5, 4);
  class Expensive final : public peers::RouteCostCalculator {
   public:
    std::int32_t calculate_cost(RoutePeerId a, RoutePeerId b) override {
      return (a == 2 || b == 2) ? 50 : 1;
    }
    std::string dump() const override { return "test costs"; }
  };
  nodes.at(1).route->set_route_cost_fn(std::make_unique<Expensive>());
  ASSERT_TRUE(run_until_converged(30s));
  EXPECT_EQ(hop(1, 4, NextHopPolicy::LeastHop), 2u);
  EXPECT_EQ(hop(1, 4, NextHopPolicy::LeastCost), 3u);
  const auto routes = nodes.at(1).route->list_routes();
  auto r4 = std::find_if(routes.begin(), routes.end(), [](const auto& r) { return r.peer_id == 4; });
  ASSERT_NE(r4, routes.end());
  EXPECT_EQ(r4->cost, 2);
  EXPECT_EQ(r4->path_latency, 100);
  EXPECT_EQ(r4->next_hop_peer_id_latency_first, 3u);
  EXPECT_EQ(r4->cost_latency_first, 3);
  EXPECT_NE(nodes.at(1).route->dump().find("test costs"), std::string::npos);
}

TEST_F(RouteNet, AddressAndSubnetLookupsAcrossTheNetwork) {
  add_node(1, "ipv4 = \"10.0.0.1/24\"\n");
  add_node(2, "ipv4 = \"10.0.0.2/24\"\nipv6 = \"fd00::2/64\"\n"
              "proxy_network = [{ cidr = \"192.168.0.0/16\" }, { cidr = \"10.8.0.0/16\", mapped_cidr = \"10.9.0.0/16\" }]\n");
  add_node(3, "ipv4 = \"10.0.0.3/24\"\nproxy_network = [{ cidr = \"192.168.7.0/24\" }]\n");
  link(1, 2);
  link(2, 3);
  ASSERT_TRUE(run_until_converged(30s));
  run_for(2s);
  auto& r = *nodes.at(1).route;
  namespace ip = boost::asio::ip;
  EXPECT_EQ(r.get_peer_id_by_ip(ip::make_address("10.0.0.3")), 3u);
  EXPECT_EQ(r.get_peer_id_by_ip(ip::make_address("fd00::2")), 2u);
  EXPECT_EQ(r.get_peer_id_by_ip(ip::make_address("192.168.7.20")), 3u);
  EXPECT_EQ(r.get_peer_id_by_ip(ip::make_address("192.168.8.20")), 2u);
  EXPECT_EQ(r.get_peer_id_by_ip(ip::make_address("10.9.1.1")), 2u);  // the mapped subnet is announced
  EXPECT_EQ(r.get_peer_id_by_ip(ip::make_address("10.8.1.1")), std::nullopt);
  EXPECT_EQ(r.list_proxy_cidrs(), (peers::Ipv4CidrSet{ip::make_network_v4("192.168.0.0/16"),
                                                             ip::make_network_v4("10.9.0.0/16"),
                                                             ip::make_network_v4("192.168.7.0/24")}));

  // A new subnet is announced, and last_update_time moves with it.
  const auto before = r.last_update_time();
  ASSERT_TRUE(nodes.at(3).ctx->config().add_proxy_cidr(ip::make_network_v4("172.20.0.0/16"), std::nullopt));
  run_for(3s);
  EXPECT_EQ(r.get_peer_id_by_ip(ip::make_address("172.20.1.1")), 3u);
  EXPECT_GT(r.last_update_time(), before);
}

TEST_F(RouteNet, ListRoutesAndDumpShapes) {
  add_node(1, "ipv4 = \"10.0.0.1/24\"\n");
  add_node(2, "ipv4 = \"10.0.0.2/0\"\nhostname = \"two\"\n");
  add_node(3);
  link(1, 2);
  link(2, 3);
  ASSERT_TRUE(run_until_converged(30s));
  const auto routes = nodes.at(1).route->list_routes();
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[0].peer_id, 2u);
  EXPECT_EQ(routes[0].ipv4_addr, boost::asio::ip::make_network_v4("10.0.0.2/24"));  // length 0 reads as 24
  EXPECT_EQ(routes[0].hostname, "two");
  EXPECT_EQ(routes[0].inst_id.size(), 36u);
  EXPECT_EQ(routes[1].peer_id, 3u);
  EXPECT_EQ(routes[1].next_hop_peer_id, 2u);
  EXPECT_EQ(routes[1].cost, 2);
  EXPECT_FALSE(routes[1].ipv4_addr.has_value());

  const std::string dump = nodes.at(1).route->dump();
  EXPECT_EQ(dump.rfind("PeerRoute {\n    my_peer_id: 1,\n    service_impl: PeerRouteServiceImpl {", 0), 0u) << dump;
  EXPECT_NE(dump.find("    session_mgr: RouteSessionManager {\n        dump_sessions: Ok(\n"
                      "            \"my_peer_id: 1\\n    session: 2, session_dst_peer: 2, my_session_id: "),
            std::string::npos)
      << dump;
  EXPECT_NE(dump.find(", we_are_initiator: true, dst_is_initiator: true, rpc_tx_count: "), std::string::npos)
      << dump;
  nodes.at(1).route->stop();
  EXPECT_NE(nodes.at(1).route->dump().find("dump_sessions: Err,"), std::string::npos);
}

TEST_F(RouteNet, DuplicatePeerIdIsRefusedWithoutCrash) {
  // Two nodes claim id 2: the first is known to 1 with a higher version.
  add_node(1);
  add_node(2);
  link(1, 2);
  ASSERT_TRUE(run_until_converged(10s));
  run_for(5s);
  for (int i = 0; i < 3; ++i) {  // raise the first node's version a few times
    nodes.at(2).ctx->set_hostname("h" + std::to_string(i));
    run_for(2s);
  }
  const auto original = nodes.at(1).route->get_peer_info(2);
  ASSERT_TRUE(original.has_value());

  // The impostor replaces node 2's endpoint: its record has version 1.
  kill(2);
  add_node(2, "", /*seed=*/99);
  link(1, 2);
  run_for(10s);
  const auto held = nodes.at(1).route->get_peer_info(2);
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->peer_route_id, original->peer_route_id);
  EXPECT_NE(nodes.at(1).route->dump().find("session: 2"), std::string::npos);
}

TEST_F(RouteNet, CredentialRequesterIsCheckedAndAnnouncesOnlyItself) {
  auto& n1 = add_node(1, "[network_identity]\nnetwork_name = \"default\"\nnetwork_secret = \"s3cret\"\n");
  auto& r = *n1.route;
  const std::vector<std::uint8_t> good(32, 0x33), forged(32, 0x44);
  n1.iface->kinds = {{7, peers::RouteInterface::kCredentialPeerKind}, {8, peers::RouteInterface::kCredentialPeerKind}};
  n1.iface->keys = {{7, good}, {8, forged}};
  n1.iface->neighbours = {5, 7, 8};

  auto record = [](RoutePeerId id) {
    pb::peer_rpc::RoutePeerInfo info;
    info.peer_id = id;
    info.version = 1;
    info.peer_route_id = 500 + id;
    return info;
  };
  auto request_from = [&](RoutePeerId from, std::vector<pb::peer_rpc::RoutePeerInfo> records) {
    pb::peer_rpc::SyncRouteInfoRequest req;
    req.my_peer_id = from;
    req.my_session_id = 1000 + from;
    req.peer_infos.emplace().items = std::move(records);
    pb::peer_rpc::RouteConnPeerList list;
    list.peer_conn_infos.push_back({.peer_id = pb::peer_rpc::PeerIdVersion{from, 1}, .connected_peer_ids = {1, 9}});
    list.peer_conn_infos.push_back({.peer_id = pb::peer_rpc::PeerIdVersion{9, 1}, .connected_peer_ids = {from}});
    req.conn_info = list;
    return rpc::test::drive(io, r.handle_sync_route_info(from, req));
  };
  const auto stopped = static_cast<std::int32_t>(pb::peer_rpc::SyncRouteInfoError::Stopped);

  // Not trusted yet.
  auto resp = request_from(7, {record(7), record(9)});
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->error, stopped);
  EXPECT_FALSE(r.get_peer_info(7));

  // An admin node (5) announces the credential with a valid proof, and
  // another with a proof made without the network secret.
  auto admin = record(5);
  for (const auto& [key, secret] : {std::pair{good, std::string("s3cret")}, std::pair{forged, std::string("guess")}}) {
    pb::peer_rpc::TrustedCredentialPubkey cred;
    cred.pubkey = key;
    cred.expiry_unix = unix_now() + 3600;
    admin.trusted_credential_pubkeys.push_back({.credential = cred, .credential_hmac = credential_hmac(secret, cred)});
  }
  resp = request_from(5, {admin});
  ASSERT_TRUE(resp);
  EXPECT_FALSE(resp->error);

  resp = request_from(8, {record(8)});
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->error, stopped);

  resp = request_from(7, {record(7), record(9)});
  ASSERT_TRUE(resp);
  EXPECT_FALSE(resp->error);
  const auto rec7 = r.get_peer_info(7);
  ASSERT_TRUE(rec7 && rec7->feature_flag);
  EXPECT_TRUE(rec7->feature_flag->is_credential_peer);
  EXPECT_FALSE(r.get_peer_info(9));  // others' records from a credential peer are ignored
}

TEST_F(RouteNet, ForeignNetworksSpreadAndWithdraw) {
  for (RoutePeerId i = 1; i <= 3; ++i) add_node(i);
  link(1, 2);
  link(2, 3);
  pb::peer_rpc::ForeignNetworkRouteInfoEntry entry;
  entry.foreign_peer_ids = {100, 101};
  entry.network_secret_digest = std::vector<std::uint8_t>(32, 7);
  entry.my_peer_id_for_this_network = 77;
  entry.last_update = pb::google::protobuf::Timestamp{.seconds = unix_now(), .nanos = 0};
  nodes.at(3).iface->foreign[{.peer_id = 3, .network_name = "guest"}] = entry;
  ASSERT_TRUE(run_until_converged(30s));
  run_for(12s, 500ms);  // past the 10 s pause between foreign refreshes

  auto& r = *nodes.at(1).route;
  EXPECT_EQ(r.get_foreign_network_owners("guest", std::nullopt), (std::vector<RoutePeerId>{3}));
  EXPECT_EQ(r.get_foreign_network_owners("guest", std::vector<std::uint8_t>(32, 7)), (std::vector<RoutePeerId>{3}));
  EXPECT_TRUE(r.get_foreign_network_owners("guest", std::vector<std::uint8_t>(32, 8)).empty());
  EXPECT_TRUE(r.get_foreign_network_owners("other", std::nullopt).empty());
  EXPECT_EQ(r.get_foreign_network_my_peer_id("guest", 77), 3u);
  EXPECT_EQ(r.list_foreign_network_infos().infos.size(), 1u);
  const auto summary = r.get_foreign_network_summary();
  EXPECT_EQ(summary.info_map.at(3).peer_id, 3u);
  EXPECT_EQ(summary.info_map.at(3).network_count, 1u);
  EXPECT_EQ(summary.info_map.at(3).peer_count, 2u);

  // Withdrawn: the entry stays, with no peers, and owns nothing any more.
  nodes.at(3).iface->foreign.clear();
  run_for(12s, 500ms);
  EXPECT_TRUE(r.get_foreign_network_owners("guest", std::nullopt).empty());
  EXPECT_TRUE(r.list_foreign_network_infos().infos.empty());
  EXPECT_EQ(r.get_foreign_network_summary().info_map.at(3).peer_count, 0u);
}

TEST_F(RouteNet, StoppedRouteAnswersStoppedAndLeaseServiceRefuses) {
  add_node(1);
  add_node(2);
  using Lease = pb::peer_rpc::PublicIpv6AddrRpc;
  rpc::ServiceClient<Lease> client(nodes.at(1).rpc->stub(2, "default"));

  auto acquire = [&](bool with_inst) {
    pb::peer_rpc::AcquireIpv6PublicAddrLeaseRequest req;
    req.peer_id = 1;
    if (with_inst) req.inst_id = pb::common::UUID{1, 2, 3, 4};
    return rpc::test::drive(io, client.call<Lease::AcquireLease>(rpc::BaseController{}, req));
  };
  auto ok = acquire(true);
  ASSERT_TRUE(ok && *ok);
  EXPECT_EQ((*ok)->error_msg, "no active ipv6 public address provider");
  EXPECT_EQ((*ok)->provider_peer_id, 2u);
  EXPECT_FALSE((*ok)->leased_addr.has_value());
  auto missing = acquire(false);
  ASSERT_TRUE(missing && !*missing);
  EXPECT_NE(missing->error().to_string().find("inst_id is required"), std::string::npos);

  // A route being torn down answers Stopped.
  pb::peer_rpc::SyncRouteInfoRequest req;
  req.my_peer_id = 1;
  req.my_session_id = 5;
  nodes.at(2).route->stop();
  auto r = rpc::test::drive(io, nodes.at(2).route->handle_sync_route_info(1, req));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->error, static_cast<std::int32_t>(pb::peer_rpc::SyncRouteInfoError::Stopped));
}

}  // namespace
}  // namespace tessarin::route::test
