// Lease, direct connector, hole punching and peer center messages, and the
// service descriptors the RPC layer dispatches by.
#include "util.h"

namespace tessarin::proto::peer_rpc_test {
namespace {

const std::string kP = "failed to decode Protobuf message: ";

TEST(Ipv6Lease, WireVectors) {
  expect_wire(pr::AcquireIpv6PublicAddrLeaseRequest{1, std::nullopt}, hx("08 01"));
  const B with_inst = hx("08 01 12 08 08 01 10 02 18 03 20 04");
  expect_wire(pr::AcquireIpv6PublicAddrLeaseRequest{1, cm::UUID{1, 2, 3, 4}}, with_inst);
  expect_wire(pr::ReleaseIpv6PublicAddrLeaseRequest{1, cm::UUID{1, 2, 3, 4}}, with_inst);
  expect_wire(pr::GetIpv6PublicAddrLeaseRequest{1, cm::UUID{1, 2, 3, 4}}, with_inst);
  pr::Ipv6PublicAddrLeaseReply refused;
  refused.provider_peer_id = 5;
  refused.reused = true;
  refused.error_msg = "";
  expect_wire(refused, hx("08 05 30 01 3a 00"));
  pr::Ipv6PublicAddrLeaseReply granted;
  granted.leased_addr = cm::Ipv6Inet{cm::Ipv6Addr{0x20010db8, 0, 0, 7}, 128};
  granted.valid_until = pb::google::protobuf::Timestamp{1700000000, 0};
  expect_wire(granted, granted.encode_to_vec());
  EXPECT_FALSE(pr::Ipv6PublicAddrLeaseReply::decode(granted.encode_to_vec())->error_msg);
  EXPECT_NE(granted.to_structured().find(R"("valid_until":"2023-11-14T22:13:20Z")"), std::string::npos);
  expect_structured_round_trip(granted);
  expect_structured_round_trip(refused);
  EXPECT_EQ(decode_error<pr::Ipv6PublicAddrLeaseReply>(hx("28 01")),
            kP + "Ipv6PublicAddrLeaseReply.valid_until: invalid wire type: Varint (expected LengthDelimited)");
  EXPECT_EQ(decode_error<pr::RenewIpv6PublicAddrLeaseRequest>(hx("1a 02 10 ff")),
            kP + "Ipv6Inet.network_length: RenewIpv6PublicAddrLeaseRequest.leased_addr: invalid varint");
}

TEST(Ipv6Lease, Structured) {
  EXPECT_EQ(read_error<pr::AcquireIpv6PublicAddrLeaseRequest>(R"({"inst_id":null})"), "missing field `peer_id`");
  auto no_inst = pr::AcquireIpv6PublicAddrLeaseRequest::from_structured(R"({"peer_id":3})");
  ASSERT_TRUE(no_inst);
  EXPECT_FALSE(no_inst->inst_id);
  EXPECT_EQ(read_error<pr::Ipv6PublicAddrLeaseReply>(R"({"provider_peer_id":1})"), "missing field `reused`");
  EXPECT_EQ(read_error<pr::RenewIpv6PublicAddrLeaseRequest>("[1, null]"),
            "invalid length 2, expected struct RenewIpv6PublicAddrLeaseRequest with 3 elements");
}

TEST(DirectConnector, WireVectors) {
  expect_wire(pr::GetIpListRequest{}, {});
  auto any = pr::GetIpListRequest::decode(hx("08 01 12 02 61 62 1d 01 02 03 04"));
  ASSERT_TRUE(any);
  EXPECT_EQ(pr::GetIpListRequest{}.debug_text(), "GetIpListRequest");
  EXPECT_EQ(pr::GetIpListRequest{}.to_structured(), "{}");

  pr::GetIpListResponse r;
  r.public_ipv4 = cm::Ipv4Addr{k1234};
  expect_wire(r, hx("0a 05 08 84 86 88 08"));
  r.public_ipv4 = cm::Ipv4Addr{0};
  expect_wire(r, hx("0a 00"));
  pr::GetIpListResponse lists;
  lists.interface_ipv4s = {cm::Ipv4Addr{k1234}, cm::Ipv4Addr{k1234}};
  lists.listeners = {cm::Url{"udp://0.0.0.0:11010"}};
  lists.interface_ipv6s = {cm::Ipv6Addr{0x20010db8, 0, 0, 1}};
  expect_wire(lists, lists.encode_to_vec());
  EXPECT_EQ(lists.encode_to_vec()[0], 0x12);
  expect_structured_round_trip(lists);
  EXPECT_EQ(decode_error<pr::GetIpListResponse>(hx("2a 03 0a 01 ff")),
            kP + "Url.url: GetIpListResponse.listeners: invalid string value: data is not UTF-8 encoded");

  pr::SendUdpHolePunchPacketRequest p{v4_sock(k1234, 40000), 11010};
  expect_wire(p, hx("0a 0b 0a 05 08 84 86 88 08 18 c0 b8 02 10 82 56"));
}

TEST(DirectConnector, Structured) {
  auto only_lists = pr::GetIpListResponse::from_structured(
      R"({"interface_ipv4s":[],"interface_ipv6s":[],"listeners":[]})");
  ASSERT_TRUE(only_lists) << only_lists.error().text();
  EXPECT_FALSE(only_lists->public_ipv4 || only_lists->public_ipv6);
  EXPECT_EQ(read_error<pr::GetIpListResponse>("{}"), "missing field `interface_ipv4s`");
  EXPECT_EQ(read_error<pr::SendUdpHolePunchPacketRequest>(R"({"connector_addr":null})"),
            "missing field `listener_port`");
  auto no_addr = pr::SendUdpHolePunchPacketRequest::from_structured(R"({"listener_port":1})");
  ASSERT_TRUE(no_addr);
  EXPECT_FALSE(no_addr->connector_addr);
  EXPECT_EQ(read_error<pr::GetIpListRequest>(R"({"a":1,"b":[2]})"), "ok");
  EXPECT_EQ(read_error<pr::GetIpListRequest>("[]"), "ok");
  EXPECT_EQ(read_error<pr::GetIpListRequest>("[1]"), "ok");  // a fieldless message examines no element
}

TEST(UdpHolePunch, WireVectors) {
  expect_wire(pr::SelectPunchListenerRequest{false, true}, hx("10 01"));
  expect_wire(pr::SelectPunchListenerRequest{}, {});
  pr::SendPunchPacketConeRequest cone;
  cone.transaction_id = 1;
  cone.packet_count_per_batch = 2;
  cone.packet_batch_count = 5;
  cone.packet_interval_ms = 400;
  expect_wire(cone, hx("18 01 20 02 28 05 30 90 03"));
  pr::SendPunchPacketHardSymRequest hard;
  hard.public_ips = {cm::Ipv4Addr{k1234}, cm::Ipv4Addr{0x05060708}};
  expect_wire(hard, hx("12 05 08 84 86 88 08 12 05 08 88 8e 98 28"));
  expect_wire(pr::SendPunchPacketHardSymResponse{300}, hx("08 ac 02"));
  expect_wire(pr::SendPunchPacketHardSymResponse{0}, {});
  pr::SendPunchPacketBothEasySymRequest both;
  both.udp_socket_count = 25;
  both.wait_time_ms = 5000;
  expect_wire(both, hx("08 19 28 88 27"));
  expect_wire(pr::SendPunchPacketBothEasySymResponse{true, std::nullopt}, hx("08 01"));
  expect_wire(pr::SendPunchPacketBothEasySymResponse{}, {});
  pr::SendPunchPacketEasySymRequest easy;
  easy.is_incremental = true;
  expect_wire(easy, hx("30 01"));
  easy.public_ips = {cm::Ipv4Addr{k1234}, cm::Ipv4Addr{k1234}};
  expect_wire(easy, hx("12 05 08 84 86 88 08 12 05 08 84 86 88 08 30 01"));
  EXPECT_EQ(decode_error<pr::SendPunchPacketHardSymRequest>(hx("12 02 08 ff")),
            kP + "Ipv4Addr.addr: SendPunchPacketHardSymRequest.public_ips: invalid varint");
  EXPECT_EQ(decode_error<pr::SendPunchPacketBothEasySymResponse>(hx("12 01")),
            kP + "SendPunchPacketBothEasySymResponse.base_mapped_addr: buffer underflow");
}

TEST(UdpHolePunch, StructuredAndDebug) {
  pr::SelectPunchListenerResponse none;
  EXPECT_EQ(none.to_structured(), R"({"listener_mapped_addr":null})");
  expect_structured_round_trip(none);
  EXPECT_EQ(read_error<pr::SelectPunchListenerRequest>("{}"), "missing field `force_new`");
  EXPECT_EQ(read_error<pr::SelectPunchListenerRequest>(R"({"force_new":true})"), "missing field `prefer_port_mapping`");
  EXPECT_EQ(read_error<pr::SelectPunchListenerRequest>(R"({"force_new":true,"prefer_port_mapping":true,"round":1})"),
            "ok");
  auto seq = pr::SelectPunchListenerRequest::from_structured("[true, false]");
  ASSERT_TRUE(seq);
  EXPECT_TRUE(seq->force_new);
  EXPECT_FALSE(seq->prefer_port_mapping);
  EXPECT_EQ(read_error<pr::SelectPunchListenerRequest>("null"),
            "invalid type: null, expected struct SelectPunchListenerRequest");
  EXPECT_EQ(read_error<pr::SendPunchPacketHardSymRequest>(R"({"transaction_id":1,"port_index":0,"round":0})"),
            "missing field `public_ips`");
  auto no_listener = pr::SendPunchPacketHardSymRequest::from_structured(
      R"({"public_ips":[{"addr":16909060}],"transaction_id":1,"port_index":0,"round":0})");
  ASSERT_TRUE(no_listener) << no_listener.error().text();
  EXPECT_FALSE(no_listener->listener_mapped_addr);
  EXPECT_EQ(no_listener->public_ips[0].addr, k1234);
  EXPECT_EQ(read_error<pr::SendPunchPacketConeRequest>("[null, null, 1, 2, 5]"),
            "invalid length 5, expected struct SendPunchPacketConeRequest with 6 elements");
  EXPECT_EQ(read_error<pr::SendPunchPacketConeRequest>(
                R"({"packet_count_per_batch":2,"packet_batch_count":5,"packet_interval_ms":400})"),
            "missing field `transaction_id`");
  EXPECT_EQ(read_error<pr::SendPunchPacketEasySymRequest>("{}"), "missing field `public_ips`");
  auto busy = pr::SendPunchPacketBothEasySymResponse::from_structured(R"({"is_busy":true})");
  ASSERT_TRUE(busy);
  EXPECT_FALSE(busy->base_mapped_addr);
  EXPECT_EQ(read_error<pr::SendPunchPacketBothEasySymResponse>("{}"), "missing field `is_busy`");
  EXPECT_EQ(read_error<pr::SendPunchPacketBothEasySymRequest>("[25, null, 1, 2]"),
            "invalid length 4, expected struct SendPunchPacketBothEasySymRequest with 5 elements");

  pr::SendPunchPacketConeRequest cone{v4_sock(k1234, 1), v4_sock(0, 2), 3, 4, 5, 6};
  EXPECT_EQ(cone.debug_text(),
            "SendPunchPacketConeRequest { listener_mapped_addr: Some(SocketAddr { port: 1, ip: Some(Ipv4(1.2.3.4)) }), "
            "dest_addr: Some(SocketAddr { port: 2, ip: Some(Ipv4(0.0.0.0)) }), transaction_id: 3, "
            "packet_count_per_batch: 4, packet_batch_count: 5, packet_interval_ms: 6 }");
  expect_structured_round_trip(cone);
}

TEST(TcpHolePunch, Messages) {
  const B bytes = hx("0a 0b 0a 05 08 84 86 88 08 18 c0 b8 02");
  expect_wire(pr::TcpHolePunchRequest{v4_sock(k1234, 40000)}, bytes);
  expect_wire(pr::TcpHolePunchResponse{v4_sock(k1234, 40000)}, bytes);
  expect_wire(pr::TcpHolePunchRequest{}, {});
  pr::TcpHolePunchRequest empty_addr{cm::SocketAddr{}};
  expect_wire(empty_addr, hx("0a 00"));
  EXPECT_EQ(pr::TcpHolePunchRequest{}.to_structured(), R"({"connector_mapped_addr":null})");
  auto from_empty = pr::TcpHolePunchRequest::from_structured("{}");
  ASSERT_TRUE(from_empty);
  EXPECT_FALSE(from_empty->connector_mapped_addr);
  EXPECT_EQ(read_error<pr::TcpHolePunchRequest>("[]"), "invalid length 0, expected struct TcpHolePunchRequest with 1 element");
  EXPECT_EQ(decode_error<pr::TcpHolePunchResponse>(hx("0a 02 18 ff")),
            kP + "SocketAddr.port: TcpHolePunchResponse.listener_mapped_addr: invalid varint");
  EXPECT_EQ(pr::TcpHolePunchRequest{}.debug_text(), "TcpHolePunchRequest { connector_mapped_addr: None }");
}

TEST(PeerCenter, Messages) {
  pr::ReportPeersRequest report;
  report.my_peer_id = 1;
  report.peer_infos.emplace().direct_peers[2].latency_ms = 5;
  expect_wire(report, hx("08 01 12 08 0a 06 08 02 12 02 08 05"));
  pr::ReportPeersRequest empty_infos;
  empty_infos.peer_infos.emplace();
  expect_wire(empty_infos, hx("12 00"));
  expect_wire(pr::ReportPeersRequest{}, {});
  EXPECT_EQ(pr::ReportPeersRequest{}.debug_text(), "ReportPeersRequest { my_peer_id: 0, peer_infos: None }");
  expect_wire(pr::GetGlobalPeerMapRequest{300}, hx("08 ac 02"));
  expect_wire(pr::GetGlobalPeerMapRequest{0}, {});
  pr::GlobalPeerMap g;
  g.map[1].direct_peers[2].latency_ms = 5;
  expect_wire(g, hx("0a 0c 08 01 12 08 0a 06 08 02 12 02 08 05"));
  auto twice = pr::GlobalPeerMap::decode(hx("0a 04 08 01 12 00  0a 0c 08 01 12 08 0a 06 08 02 12 02 08 05"));
  ASSERT_TRUE(twice);
  EXPECT_EQ(*twice, g);
  EXPECT_EQ(decode_error<pr::GlobalPeerMap>(hx("0a 02 08 ff")), kP + "GlobalPeerMap.map: invalid varint");

  expect_wire(pr::ReportPeersResponse{}, {});
  EXPECT_EQ(decode_error<pr::ReportPeersResponse>(hx("08 01")), "ok");
  EXPECT_EQ(decode_error<pr::ReportPeersResponse>(hx("00")), kP + "invalid tag value: 0");
  EXPECT_EQ(pr::ReportPeersResponse{}.debug_text(), "ReportPeersResponse");

  EXPECT_EQ(read_error<pr::GlobalPeerMap>("[]"), "invalid length 0, expected struct GlobalPeerMap with 1 element");
  auto no_infos = pr::ReportPeersRequest::from_structured(R"({"my_peer_id":4})");
  ASSERT_TRUE(no_infos);
  EXPECT_FALSE(no_infos->peer_infos);
  EXPECT_EQ(read_error<pr::ReportPeersRequest>("{}"), "missing field `my_peer_id`");
  auto keyed = pr::ReportPeersRequest::from_structured(
      R"({"my_peer_id":4,"peer_infos":{"direct_peers":{"7":{"latency_ms":3}}}})");
  ASSERT_TRUE(keyed) << keyed.error().text();
  EXPECT_EQ(keyed->peer_infos->direct_peers.at(7).latency_ms, 3);
  EXPECT_NE(read_error<pr::ReportPeersRequest>(R"({"my_peer_id":4,"peer_infos":{"direct_peers":{"x":{"latency_ms":3}}}})"),
            "ok");
  EXPECT_EQ(read_error<pr::ReportPeersRequest>(R"({"my_peer_id":4,"peer_infos":{"direct_peers":{"7":{}}}})"),
            "missing field `latency_ms`");
}

// ---- service descriptors ----

template <class Svc>
void expect_methods_match_table(const std::vector<std::tuple<std::string, std::string, const MessageInfo*,
                                                             const MessageInfo*>>& table) {
  SCOPED_TRACE(std::string(Svc::kName));
  const auto& info = Svc::service_info();
  EXPECT_EQ(info.name, Svc::kName);
  EXPECT_EQ(info.package, "peer_rpc");
  ASSERT_EQ(info.method_count, table.size());
  for (std::uint32_t i = 1; i <= table.size(); ++i) {
    const auto& [declared, rpc, req, resp] = table[i - 1];
    const auto* m = info.method(i);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->index, i);
    EXPECT_EQ(m->name, declared);
    EXPECT_EQ(m->request, req);
    EXPECT_EQ(m->response, resp);
    EXPECT_EQ(Svc::rpc_name(i), rpc);
    EXPECT_EQ(Svc::find_method(rpc), i);
    EXPECT_EQ(Svc::find_method(declared), i);
  }
  // Out of range on both sides: the RPC layer answers with an invalid method index.
  EXPECT_EQ(info.method(0), nullptr);
  EXPECT_EQ(info.method(static_cast<std::uint32_t>(table.size() + 1)), nullptr);
  EXPECT_EQ(Svc::rpc_name(0), "");
  EXPECT_EQ(Svc::rpc_name(static_cast<std::uint32_t>(table.size() + 1)), "");
  EXPECT_EQ(std::tuple_size_v<typename Svc::Methods>, table.size());
}

template <class T>
const MessageInfo* mi() { return &T::message_info(); }

TEST(Services, DescriptorsFollowSchemaOrder) {
  expect_methods_match_table<pr::OspfRouteRpc>(
      {{"SyncRouteInfo", "sync_route_info", mi<pr::SyncRouteInfoRequest>(), mi<pr::SyncRouteInfoResponse>()}});
  expect_methods_match_table<pr::PublicIpv6AddrRpc>({
      {"AcquireLease", "acquire_lease", mi<pr::AcquireIpv6PublicAddrLeaseRequest>(), mi<pr::Ipv6PublicAddrLeaseReply>()},
      {"RenewLease", "renew_lease", mi<pr::RenewIpv6PublicAddrLeaseRequest>(), mi<pr::Ipv6PublicAddrLeaseReply>()},
      {"ReleaseLease", "release_lease", mi<pr::ReleaseIpv6PublicAddrLeaseRequest>(), mi<cm::Void>()},
      {"GetLease", "get_lease", mi<pr::GetIpv6PublicAddrLeaseRequest>(), mi<pr::Ipv6PublicAddrLeaseReply>()},
  });
  expect_methods_match_table<pr::DirectConnectorRpc>({
      {"GetIpList", "get_ip_list", mi<pr::GetIpListRequest>(), mi<pr::GetIpListResponse>()},
      {"SendUdpHolePunchPacket", "send_udp_hole_punch_packet", mi<pr::SendUdpHolePunchPacketRequest>(), mi<cm::Void>()},
  });
  expect_methods_match_table<pr::UdpHolePunchRpc>({
      {"SelectPunchListener", "select_punch_listener", mi<pr::SelectPunchListenerRequest>(),
       mi<pr::SelectPunchListenerResponse>()},
      {"SendPunchPacketCone", "send_punch_packet_cone", mi<pr::SendPunchPacketConeRequest>(), mi<cm::Void>()},
      {"SendPunchPacketHardSym", "send_punch_packet_hard_sym", mi<pr::SendPunchPacketHardSymRequest>(),
       mi<pr::SendPunchPacketHardSymResponse>()},
      {"SendPunchPacketEasySym", "send_punch_packet_easy_sym", mi<pr::SendPunchPacketEasySymRequest>(), mi<cm::Void>()},
      {"SendPunchPacketBothEasySym", "send_punch_packet_both_easy_sym", mi<pr::SendPunchPacketBothEasySymRequest>(),
       mi<pr::SendPunchPacketBothEasySymResponse>()},
  });
  expect_methods_match_table<pr::TcpHolePunchRpc>(
      {{"ExchangeMappedAddr", "exchange_mapped_addr", mi<pr::TcpHolePunchRequest>(), mi<pr::TcpHolePunchResponse>()}});
  expect_methods_match_table<pr::PeerCenterRpc>({
      {"ReportPeers", "report_peers", mi<pr::ReportPeersRequest>(), mi<pr::ReportPeersResponse>()},
      {"GetGlobalPeerMap", "get_global_peer_map", mi<pr::GetGlobalPeerMapRequest>(), mi<pr::GetGlobalPeerMapResponse>()},
  });
}

TEST(Services, CallByNameMatchesOnlyTheTwoExactForms) {
  using U = pr::UdpHolePunchRpc;
  static_assert(U::find_method("SelectPunchListener") == 1);
  static_assert(U::find_method("select_punch_listener") == 1);
  static_assert(U::SendPunchPacketHardSym::kIndex == 3);
  static_assert(U::SendPunchPacketHardSym::kRpcName == "send_punch_packet_hard_sym");
  for (const char* bad : {"selectPunchListener", "SELECT_PUNCH_LISTENER", "select_punch_listener ", "", "json_call"})
    EXPECT_EQ(U::find_method(bad), 0u) << bad;
  EXPECT_EQ(pr::PeerCenterRpc::find_method("GetGlobalPeerMap"), 2u);
  EXPECT_EQ(pr::PeerCenterRpc::find_method("get_global_peer_map"), 2u);
  EXPECT_EQ(pr::PublicIpv6AddrRpc::find_method("GetLease"), 4u);
}

}  // namespace
}  // namespace tessarin::proto::peer_rpc_test
