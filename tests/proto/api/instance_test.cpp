// api.instance records of peers, routes, node information, proxy entries,
// connectors, mapped listeners, the VPN portal and the status record.
#include "util.h"

namespace tessarin::proto::api_test {
namespace {

TEST(PeerMessages, WireVectors) {
  expect_wire(ins::PeerConnStats{}, {});
  expect_wire(ins::PeerConnStats{.rx_bytes = 300, .latency_us = 1}, hx("08 ac 02 28 01"));
  expect_wire(ins::PeerConnInfo{.stats = ins::PeerConnStats{}}, hx("32 00"));
  expect_wire(ins::PeerConnInfo{.loss_rate = 0.25f}, hx("3d 00 00 80 3e"));
  expect_wire(ins::PeerConnInfo{.loss_rate = 0.0f}, {});
  expect_wire(ins::PeerConnInfo{.peer_identity_type = -1}, hx("70 ff ff ff ff ff ff ff ff ff 01"));
  expect_wire(ins::PeerInfo{.default_conn_id = cm::UUID{}}, hx("1a 00"));
  expect_wire(ins::ListPeerResponse{}, {});
  // A second default_conn_id merges field by field.
  auto merged = ins::PeerInfo::decode(hx("1a 04 08 01 10 02 1a 02 10 05"));
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->default_conn_id, (cm::UUID{1, 5, 0, 0}));
  EXPECT_EQ(decode_error<ins::ListPeerResponse>(hx("0a 04 12 02 32 05")),
            kP + "PeerConnInfo.stats: PeerInfo.conns: ListPeerResponse.peer_infos: buffer underflow");
}

TEST(PeerMessages, RenderingsKeepUnnamedEnums) {
  EXPECT_EQ(ins::PeerConnInfo{.secure_auth_level = 2}.debug_text(),
            "PeerConnInfo { conn_id: \"\", my_peer_id: 0, peer_id: 0, features: [], tunnel: None, stats: None, "
            "loss_rate: 0.0, is_client: false, network_name: \"\", is_closed: false, noise_local_static_pubkey: [], "
            "noise_remote_static_pubkey: [], secure_auth_level: PeerVerified, peer_identity_type: Admin }");
  ins::PeerConnInfo nine{.features = {"a", ""}, .noise_local_static_pubkey = {1, 2}, .secure_auth_level = 9};
  EXPECT_NE(nine.debug_text().find("secure_auth_level: 9,"), std::string::npos);
  expect_structured_round_trip(nine);
  EXPECT_NE(nine.to_structured().find(R"("noise_local_static_pubkey":[1,2])"), std::string::npos);
  EXPECT_EQ(ins::ListPeerResponse{}.to_structured(), R"({"peer_infos":[],"my_info":null})");
  EXPECT_EQ((ins::PeerInfo{.default_conn_id = cm::UUID{1, 2, 3, 4}, .directly_connected_conns = {cm::UUID{}}}
                .debug_text()),
            "PeerInfo { peer_id: 0, conns: [], default_conn_id: Some(00000001-0000-0002-0000-000300000004), "
            "directly_connected_conns: [00000000-0000-0000-0000-000000000000] }");
  const std::string conn_keys =
      R"("conn_id":"c","my_peer_id":1,"peer_id":2,"loss_rate":0.5,"is_client":true,"network_name":"n",)"
      R"("is_closed":false,"noise_local_static_pubkey":[],"noise_remote_static_pubkey":[],)"
      R"("secure_auth_level":0,"peer_identity_type":0)";
  EXPECT_EQ(read_error<ins::PeerConnInfo>("{" + conn_keys + "}"), "missing field `features`");
  EXPECT_EQ(read_error<ins::PeerConnInfo>("{" + conn_keys + R"(,"features":[]})"), "ok");
  EXPECT_EQ(read_error<ins::PeerConnStats>(R"({"rx_bytes":1,"tx_bytes":1,"rx_packets":1,"tx_packets":1})"),
            "missing field `latency_us`");
  EXPECT_EQ(read_error<ins::PeerInfo>("[]"), "invalid length 0, expected struct PeerInfo with 4 elements");
}

TEST(RouteMessages, WireOrderDiffersFromDeclarationOrder) {
  expect_wire(ins::Route{}, {});
  expect_wire(ins::Route{.cost_latency_first = 0}, hx("68 00"));
  expect_wire(ins::Route{.cost = -1}, hx("20 ff ff ff ff ff ff ff ff ff 01"));
  // path_latency (11) goes after field 10 on the wire, right after cost in the other forms.
  ins::Route r{.peer_id = 1, .path_latency = 3, .version = "v", .next_hop_peer_id_latency_first = 2};
  expect_wire(r, hx("08 01 4a 01 76 58 03 60 02"));
  const std::string text = r.to_structured();
  EXPECT_EQ(text.rfind(R"({"peer_id":1,"ipv4_addr":null,"next_hop_peer_id":0,"cost":0,"path_latency":3,)", 0), 0u)
      << text;
  EXPECT_EQ(ins::Route{}.to_structured(),
            R"({"peer_id":0,"ipv4_addr":null,"next_hop_peer_id":0,"cost":0,"path_latency":0,"proxy_cidrs":[],)"
            R"("hostname":"","stun_info":null,"inst_id":"","version":"","feature_flag":null,)"
            R"("next_hop_peer_id_latency_first":null,"cost_latency_first":null,"path_latency_latency_first":null,)"
            R"("ipv6_addr":null,"public_ipv6_addr":null,"ipv6_public_addr_prefix":null})");
  expect_structured_round_trip(r);
  // Positional keys follow declaration order: 4 is path_latency.
  const std::string required = R"("proxy_cidrs":[],"hostname":"","inst_id":"","version":"")";
  auto by_index = ins::Route::from_structured(R"({"0":1,"2":0,"3":5,"4":6,"17":"skipped",)" + required + "}");
  ASSERT_TRUE(by_index) << by_index.error().text();
  EXPECT_EQ(by_index->cost, 5);
  EXPECT_EQ(by_index->path_latency, 6);
  EXPECT_EQ(read_error<ins::Route>(R"({"peer_id":1,"next_hop_peer_id":0,"cost":0,"path_latency":0,)"
                                   R"("proxy_cidrs":[],"inst_id":""})"),
            "missing field `hostname`");
  EXPECT_EQ(read_error<ins::PeerRoutePair>("{}"), "ok");
  auto pair = ins::PeerRoutePair::decode(hx("0a 00 18 01 12 00"));
  ASSERT_TRUE(pair);
  EXPECT_EQ(*pair, (ins::PeerRoutePair{ins::Route{}, ins::PeerInfo{}}));
}

TEST(RouteMessages, ListingAndDump) {
  expect_wire(ins::ListRouteRequest{.instance = ins::InstanceIdentifier{}}, hx("0a 00"));
  expect_wire(ins::DumpRouteResponse{}, {});
  auto three = ins::ListRouteResponse::decode(hx("0a 02 08 01 12 00 0a 02 08 02 0a 02 08 03"));
  ASSERT_TRUE(three);
  ASSERT_EQ(three->routes.size(), 3u);
  EXPECT_EQ(three->routes[2].peer_id, 3u);
  EXPECT_EQ(ins::ListRouteResponse{}.to_structured(), R"({"routes":[]})");
  EXPECT_EQ(ins::DumpRouteResponse{}.to_structured(), R"({"result":""})");
  EXPECT_EQ(read_error<ins::ListRouteResponse>("{}"), "missing field `routes`");
  EXPECT_EQ(read_error<ins::DumpRouteResponse>("{}"), "missing field `result`");
  EXPECT_EQ(read_error<ins::DumpRouteRequest>("[null]"), "ok");
  EXPECT_EQ(read_error<ins::DumpRouteRequest>("[]"), "invalid length 0, expected struct DumpRouteRequest with 1 element");
  EXPECT_EQ(decode_error<ins::DumpRouteResponse>(hx("0a 01 c0")),
            kP + "DumpRouteResponse.result: invalid string value: data is not UTF-8 encoded");
}

TEST(NodeInfoMessages, Forms) {
  ins::NodeInfo n{.config = "a = 1\n[flags]\nb = \"x\"\n"};
  expect_wire(n, cat(B{0x42, static_cast<std::uint8_t>(n.config.size())}, B(n.config.begin(), n.config.end())));
  auto two = ins::NodeInfo::decode(hx("3a 01 61 3a 01 62"));
  ASSERT_TRUE(two);
  EXPECT_EQ(two->listeners, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(read_error<ins::NodeInfo>(R"({"peer_id":1,"ipv4_addr":"","proxy_cidrs":[],"hostname":"","inst_id":"",)"
                                      R"("version":""})"),
            "missing field `listeners`");
  EXPECT_EQ(read_error<ins::ShowNodeInfoResponse>("{}"), "ok");
  EXPECT_EQ(ins::ShowNodeInfoRequest{}.to_structured(), R"({"instance":null})");
  EXPECT_EQ(read_error<ins::NodeInfo>("[]"), "invalid length 0, expected struct NodeInfo with 13 elements");
}

TEST(TcpProxyEntryMessages, OpenEnums) {
  ins::TcpProxyEntry e{.state = 3, .transport_type = 2};
  EXPECT_EQ(e.to_structured(), R"({"src":null,"dst":null,"start_time":0,"state":3,"transport_type":2})");
  EXPECT_EQ(e.debug_text(),
            "TcpProxyEntry { src: None, dst: None, start_time: 0, state: Connected, transport_type: Quic }");
  EXPECT_EQ(static_cast<std::int32_t>(ins::TcpProxyEntryState::Connected), 3);
  ins::TcpProxyEntry nine{.state = 9};
  expect_wire(nine, hx("20 09"));
  expect_structured_round_trip(nine);
  EXPECT_EQ(nine.debug_text(),
            "TcpProxyEntry { src: None, dst: None, start_time: 0, state: 9, transport_type: Tcp }");
  expect_wire(ins::TcpProxyEntry{.state = -1}, hx("20 ff ff ff ff ff ff ff ff ff 01"));
  expect_wire(ins::TcpProxyEntry{}, {});
  EXPECT_EQ(read_error<ins::TcpProxyEntry>(R"({"start_time":1})"), "missing field `state`");
  EXPECT_EQ(read_error<ins::TcpProxyEntry>(R"({"start_time":1,"state":"Connected","transport_type":0})"),
            "invalid type: string \"Connected\", expected i32");
  EXPECT_EQ(read_error<ins::TcpProxyEntry>(R"({"start_time":1,"state":0,"transport_type":0})"), "ok");
  EXPECT_EQ(read_error<ins::ListTcpProxyEntryResponse>("{}"), "missing field `entries`");
  EXPECT_EQ(read_error<ins::ListTcpProxyEntryResponse>(R"({"entries":[]})"), "ok");
}

TEST(ConnectorMessages, Forms) {
  expect_wire(ins::Connector{}, {});
  expect_wire(ins::ListConnectorResponse{.connectors = {ins::Connector{}}}, hx("0a 00"));
  expect_wire(ins::Connector{.status = 1}, hx("10 01"));
  expect_wire(ins::Connector{.status = -1}, hx("10 ff ff ff ff ff ff ff ff ff 01"));
  auto wide = ins::Connector::decode(hx("10 81 80 80 80 10"));
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->status, 1);
  EXPECT_EQ(ins::Connector{.status = 1}.debug_text(), "Connector { url: None, status: Disconnected }");
  EXPECT_EQ(ins::Connector{.status = 3}.debug_text(), "Connector { url: None, status: 3 }");
  EXPECT_EQ(ins::Connector{}.debug_text(), "Connector { url: None, status: Connected }");
  EXPECT_EQ(ins::Connector{.status = 2}.to_structured(), R"({"url":null,"status":2})");
  auto skipped = ins::ListConnectorResponse::decode(hx("0a 04 18 07 10 02"));
  ASSERT_TRUE(skipped);
  EXPECT_EQ(skipped->connectors.at(0), ins::Connector{.status = 2});
  EXPECT_EQ(decode_error<ins::ListConnectorResponse>(hx("0a 02 10 0a 0a 01 00")),
            kP + "ListConnectorResponse.connectors: invalid tag value: 0");
  EXPECT_EQ(decode_error<ins::ListConnectorResponse>(hx("0a 02 12 00")),
            kP + "Connector.status: ListConnectorResponse.connectors: invalid wire type: LengthDelimited "
                 "(expected Varint)");
  struct Case {
    std::string got, want;
  } cases[] = {
      {read_error<ins::Connector>(R"({"status":1})"), "ok"},
      {read_error<ins::Connector>(R"({"url":{"url":"x"}})"), "missing field `status`"},
      {read_error<ins::Connector>(R"({"status":"Connected"})"), "invalid type: string \"Connected\", expected i32"},
      {read_error<ins::Connector>(R"({"status":null})"), "invalid type: null, expected i32"},
      {read_error<ins::Connector>("[null, 1]"), "ok"},
      {read_error<ins::Connector>("[null]"), "invalid length 1, expected struct Connector with 2 elements"},
      {read_error<ins::Connector>("[null, 1, 2]"), "invalid length 3, expected fewer elements in array"},
      {read_error<ins::ListConnectorResponse>("{}"), "missing field `connectors`"},
      {read_error<ins::ListConnectorResponse>(R"({"connectors":null})"), "invalid type: null, expected a sequence"},
      {read_error<ins::ListConnectorRequest>("{}"), "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(MappedListenerMessages, Forms) {
  expect_wire(ins::ListMappedListenerResponse{}, {});
  ins::ListMappedListenerResponse two{.mappedlisteners = {ins::MappedListener{}, ins::MappedListener{cm::Url{"u"}}}};
  expect_wire(two, hx("0a 00 0a 05 0a 03 0a 01 75"));
  expect_wire(ins::MappedListener{cm::Url{}}, hx("0a 00"));
  EXPECT_EQ(ins::ListMappedListenerResponse{}.to_structured(), R"({"mappedlisteners":[]})");
  EXPECT_EQ(decode_error<ins::ListMappedListenerResponse>(hx("0a 05 0a 03 0a 01 ff")),
            kP + "Url.url: MappedListener.url: ListMappedListenerResponse.mappedlisteners: "
                 "invalid string value: data is not UTF-8 encoded");
  struct Case {
    std::string got, want;
  } cases[] = {
      {read_error<ins::MappedListener>("{}"), "ok"},
      {read_error<ins::ListMappedListenerResponse>("{}"), "missing field `mappedlisteners`"},
      {read_error<ins::ListMappedListenerResponse>(R"({"mapped_listeners":[]})"), "missing field `mappedlisteners`"},
      {read_error<ins::ListMappedListenerResponse>(R"({"mappedlisteners":[],"mappedlisteners":[]})"),
       "duplicate field `mappedlisteners`"},
      {read_error<ins::MappedListener>(R"({"url":{}})"), "missing field `url`"},
      {read_error<ins::MappedListener>(R"({"url":null})"), "ok"},
      {read_error<ins::MappedListener>("[]"), "invalid length 0, expected struct MappedListener with 1 element"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(VpnPortalMessages, Forms) {
  expect_wire(ins::VpnPortalInfo{}, {});
  expect_wire(ins::GetVpnPortalInfoResponse{.vpn_portal_info = ins::VpnPortalInfo{}}, hx("0a 00"));
  expect_wire(ins::VpnPortalInfo{.connected_clients = {""}}, hx("1a 00"));
  auto last = ins::VpnPortalInfo::decode(hx("0a 01 61 0a 01 62 1a 01 78 1a 01 79"));
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, (ins::VpnPortalInfo{"b", "", {"x", "y"}}));
  EXPECT_EQ(read_error<ins::VpnPortalInfo>(R"({"vpn_type":"","client_config":""})"),
            "missing field `connected_clients`");
  EXPECT_EQ(read_error<ins::VpnPortalInfo>(R"({"vpnType":"","client_config":"","connected_clients":[]})"),
            "missing field `vpn_type`");
  EXPECT_EQ(read_error<ins::VpnPortalInfo>(R"(["a","b"])"), "invalid length 2, expected struct VpnPortalInfo with 3 elements");
  EXPECT_EQ(read_error<ins::VpnPortalInfo>(R"(["a","b",["c"]])"), "ok");
  EXPECT_EQ(read_error<ins::GetVpnPortalInfoResponse>(R"({"vpn_portal_info":null})"), "ok");
  EXPECT_EQ(read_error<ins::ListTcpProxyEntryRequest>("[]"),
            "invalid length 0, expected struct ListTcpProxyEntryRequest with 1 element");
}

TEST(StatusMessage, Forms) {
  expect_wire(ins::Status{}, {});
  expect_wire(ins::Status{.code = -1}, hx("08 ff ff ff ff ff ff ff ff ff 01"));
  auto wide = ins::Status::decode(hx("08 ff ff ff ff 1f"));  // 2^35 - 1: low 32 bits are -1
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->code, -1);
  EXPECT_EQ((ins::Status{7, "x"}.debug_text()), "Status { code: 7, message: \"x\" }");
  EXPECT_EQ(read_error<ins::Status>(R"({"code":1})"), "missing field `message`");
  EXPECT_EQ(read_error<ins::Status>(R"({"message":""})"), "missing field `code`");
  EXPECT_EQ(read_error<ins::Status>(R"({"code":1,"message":"","more":1})"), "ok");
}

TEST(ForeignNetworkSummaryMessages, Forms) {
  expect_wire(ins::GetForeignNetworkSummaryRequest{}, {});
  expect_wire(ins::GetForeignNetworkSummaryResponse{.summary = pb::peer_rpc::RouteForeignNetworkSummary{}},
              hx("0a 00"));
  // Two summaries with distinct keys merge into one map.
  auto merged = ins::GetForeignNetworkSummaryResponse::decode(hx("0a 04 0a 02 08 01 0a 04 0a 02 08 02 10 05"));
  ASSERT_TRUE(merged) << merged.error().text();
  EXPECT_EQ(merged->summary->info_map.size(), 2u);
  EXPECT_EQ(ins::GetForeignNetworkSummaryRequest{}.to_structured(), R"({"instance":null})");
  EXPECT_EQ(read_error<ins::GetForeignNetworkSummaryResponse>("[null]"), "ok");
  EXPECT_EQ(read_error<ins::GetForeignNetworkSummaryResponse>(R"({"summary":null,"summary":null})"),
            "duplicate field `summary`");
  EXPECT_EQ(read_error<ins::GetForeignNetworkSummaryResponse>(R"({"Summary":{}})"), "ok");
  EXPECT_EQ(read_error<ins::GetForeignNetworkSummaryResponse>(R"({"summary":{}})"), "missing field `info_map`");
}

}  // namespace
}  // namespace tessarin::proto::api_test
