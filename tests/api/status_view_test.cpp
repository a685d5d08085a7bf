// The node program's human views and its method list, from running
// information built here.
#include <gtest/gtest.h>

#include <set>

#include "api/method_list.h"
#include "api/status_view.h"
#include "launcher/running_info.h"
#include "proto/codec.h"
#include "proto/convert.h"

namespace tessarin::api {
namespace {

namespace pbi = pb::api::instance;
namespace pbm = pb::api::manage;
namespace ip = boost::asio::ip;

pb::common::Ipv4Inet inet(const char* addr, uint32_t len) {
  return {.address = proto::ipv4_addr_to_pb(ip::make_address_v4(addr)), .network_length = len};
}

pbi::Route route(uint32_t id, const char* host, const char* addr, uint32_t next_hop, int32_t latency = 0) {
  pbi::Route r;
  r.peer_id = id;
  r.hostname = host;
  r.ipv4_addr = inet(addr, 24);
  r.next_hop_peer_id = next_hop;
  r.cost = id == next_hop ? 1 : 2;
  r.path_latency = latency;
  r.stun_info = pb::common::StunInfo{};
  r.stun_info->udp_nat_type = static_cast<int32_t>(pb::common::NatType::FullCone);
  return r;
}

// This node (1, "hub") with a direct peer 2 over TCP that proxies a subnet,
// and peer 3 reached through 2.
pbm::NetworkInstanceRunningInfo sample() {
  pbm::NetworkInstanceRunningInfo info;
  info.dev_name = "tsr0";
  info.running = true;
  pbm::MyNodeInfo me;
  me.hostname = "hub";
  me.peer_id = 1;
  me.version = "2.6.4";
  me.virtual_ipv4 = inet("10.144.0.1", 24);
  me.listeners.push_back({.url = "tcp://0.0.0.0:11010"});
  info.my_node_info = me;
  auto direct = route(2, "side", "10.144.0.2", 2);
  direct.proxy_cidrs = {"192.168.7.0/24"};
  auto relayed = route(3, "far", "10.144.0.3", 2, 12);
  info.routes = {direct, relayed};
  pbi::PeerInfo peer;
  peer.peer_id = 2;
  pbi::PeerConnInfo conn;
  conn.peer_id = 2;
  conn.tunnel = pb::common::TunnelInfo{.tunnel_type = "tcp", .remote_addr = pb::common::Url{.url = "tcp://10.1.0.2:11010"}};
  conn.stats = pbi::PeerConnStats{.latency_us = 1500};
  peer.conns.push_back(conn);
  info.peers = {peer};
  info.peer_route_pairs = launcher::pair_routes_with_peers(info.routes, info.peers);
  return info;
}

TEST(StatusView, StatusShowsEachPeersPathTunnelLatencyNatAndSubnets) {
  const std::string out = render_status(sample());
  for (const char* line : {
           "node hub (peer id 1, version 2.6.4)\n",
           "  address:   10.144.0.1/24\n",
           "  listeners: tcp://0.0.0.0:11010\n",
           "\npeer 2 side\n  address:   10.144.0.2/24\n  path:      direct\n"
           "  tunnel:    tcp tcp://10.1.0.2:11010\n  latency:   1.5 ms\n  nat:       FullCone\n"
           "  subnets:   192.168.7.0/24\n",
           "\npeer 3 far\n  address:   10.144.0.3/24\n  path:      relayed via 2 (side)\n  latency:   12 ms\n",
       }) {
    EXPECT_NE(out.find(line), std::string::npos) << "missing:\n" << line << "\nin:\n" << out;
  }
  EXPECT_EQ(out.find("warning"), std::string::npos) << out;
}

TEST(StatusView, AnAddressConflictIsShown) {
  auto info = sample();
  info.routes[1].ipv4_addr = inet("10.144.0.1", 24);
  info.address_conflicts = launcher::address_conflicts(1, "10.144.0.1/24", info.routes);
  ASSERT_EQ(info.address_conflicts.size(), 1u);
  EXPECT_EQ(info.address_conflicts[0].peer_id, 3u);
  EXPECT_EQ(info.address_conflicts[0].hostname, "far");
  EXPECT_NE(render_status(info).find("  warning:   address 10.144.0.1 is also announced by far (peer id 3)\n"),
            std::string::npos)
      << render_status(info);
  // Neither this node's own route nor another address counts.
  info.routes[0].peer_id = 1;
  info.routes[0].ipv4_addr = inet("10.144.0.1", 24);
  EXPECT_EQ(launcher::address_conflicts(1, "10.144.0.1/24", info.routes).size(), 1u);
  EXPECT_TRUE(launcher::address_conflicts(1, "10.144.0.9/24", info.routes).empty());
  EXPECT_TRUE(launcher::address_conflicts(1, "", info.routes).empty());
}

TEST(StatusView, TheViewsReadTheControlSocketsAnswer) {
  const auto info = sample();
  auto back = parse_running_info(proto::to_structured(info, {.redact_secrets = true}));
  ASSERT_TRUE(back) << back.error().full_text();
  EXPECT_EQ(render_status(*back), render_status(info));
  EXPECT_EQ(render_peers(*back), render_peers(info));
  EXPECT_EQ(render_routes(*back), render_routes(info));
  EXPECT_FALSE(parse_running_info("{\"running\": 5}"));
  EXPECT_FALSE(parse_running_info("not json"));
}

TEST(StatusView, PeersAndRoutesAreOneLineEach) {
  const auto info = sample();
  const std::string peers = render_peers(info);
  const std::string routes = render_routes(info);
  EXPECT_EQ(std::count(peers.begin(), peers.end(), '\n'), 3) << peers;
  EXPECT_EQ(std::count(routes.begin(), routes.end(), '\n'), 3) << routes;
  EXPECT_NE(peers.find("relayed via 2 (side)"), std::string::npos) << peers;
  EXPECT_NE(routes.find("192.168.7.0/24"), std::string::npos) << routes;
  EXPECT_EQ(routes.find("177209345"), std::string::npos) << routes;  // addresses as text
}

TEST(MethodList, NamesEachMethodOnceWithItsRequestFields) {
  const auto methods = list_methods();
  std::set<std::string> names;
  for (const auto& m : methods) EXPECT_TRUE(names.insert(m.name).second) << m.name;
  auto find = [&](std::string_view name) -> const MethodSummary* {
    for (const auto& m : methods)
      if (m.name == name) return &m;
    return nullptr;
  };
  for (const char* name : {"running_info", "list_peer", "list_route", "patch_config", "get_config", "get_stats",
                           "generate_credential", "list_port_forward"}) {
    EXPECT_TRUE(find(name)) << name;
  }
  const auto* patch = find("patch_config");
  ASSERT_TRUE(patch);
  EXPECT_EQ(patch->fields, (std::vector<std::string>{"patch?: InstanceConfigPatch", "instance?: InstanceIdentifier"}));
  const std::string table = method_table(methods);
  EXPECT_NE(table.find("patch_config"), std::string::npos);
  EXPECT_EQ(std::count(table.begin(), table.end(), '\n'), static_cast<long>(methods.size()));
}

}  // namespace
}  // namespace tessarin::api
