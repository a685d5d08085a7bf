// Route information: credentials and groups, peer records, connection maps,
// foreign-network routes, the global peer map and the route sync messages.
#include "proto/peer_rpc/conn_bitmap.h"
#include "util.h"

namespace tessarin::proto::peer_rpc_test {
namespace {

const std::string kP = "failed to decode Protobuf message: ";

TEST(Credentials, WireVectors) {
  pr::TrustedCredentialPubkey c;
  expect_wire(c, {});
  c.reusable = false;
  expect_wire(c, hx("30 00"));
  pr::TrustedCredentialPubkey exp;
  exp.expiry_unix = -1;
  expect_wire(exp, hx("20 ff ff ff ff ff ff ff ff ff 01"));
  pr::TrustedCredentialPubkey groups;
  groups.groups = {""};
  expect_wire(groups, hx("12 00"));
  pr::TrustedCredentialPubkeyProof present;
  present.credential.emplace();
  expect_wire(present, hx("0a 00"));
}

TEST(Credentials, RepeatedCredentialFieldsMerge) {
  auto p = pr::TrustedCredentialPubkeyProof::decode(hx("0a 03 0a 01 aa  0a 02 12 00"));
  ASSERT_TRUE(p) << p.error().text();
  ASSERT_TRUE(p->credential);
  EXPECT_EQ(p->credential->pubkey, B{0xaa});
  EXPECT_EQ(p->credential->groups, std::vector<std::string>{""});
  EXPECT_EQ(decode_error<pr::TrustedCredentialPubkeyProof>(hx("12 05")),
            kP + "TrustedCredentialPubkeyProof.credential_hmac: buffer underflow");
}

TEST(Credentials, StructuredAndDebug) {
  pr::TrustedCredentialPubkeyProof p;
  p.credential = pr::TrustedCredentialPubkey{{1, 2}, {"g"}, true, -5, {"10.0.0.0/8"}, std::nullopt};
  p.credential_hmac = {7, 8};
  EXPECT_EQ(p.to_structured(),
            R"({"credential":{"pubkey":[1,2],"groups":["g"],"allow_relay":true,"expiry_unix":-5,)"
            R"("allowed_proxy_cidrs":["10.0.0.0/8"],"reusable":null},"credential_hmac":[7,8]})");
  expect_structured_round_trip(p);
  EXPECT_EQ(p.debug_text(),
            "TrustedCredentialPubkeyProof { credential: Some(TrustedCredentialPubkey { pubkey: [1, 2], "
            "groups: [\"g\"], allow_relay: true, expiry_unix: -5, allowed_proxy_cidrs: [\"10.0.0.0/8\"], "
            "reusable: None }), credential_hmac: <redacted> }");
  pr::PeerGroupInfo g{"", {1, 2}};
  EXPECT_EQ(g.debug_text(), "PeerGroupInfo { group_name: \"\", group_proof: <redacted> }");
  EXPECT_EQ(g.to_structured({.redact_secrets = true}), R"({"group_name":"","group_proof":"<redacted>"})");
  EXPECT_EQ(p.to_structured({.redact_secrets = true}).find("[7,8]"), std::string::npos);
  EXPECT_EQ(read_error<pr::PeerGroupInfo>(R"({"group_name":"a"})"), "missing field `group_proof`");
  EXPECT_EQ(read_error<pr::PeerGroupInfo>(R"({"group_name":"a","group_proof":"AQI="})").rfind("invalid type: string", 0),
            0u);
  EXPECT_EQ(read_error<pr::PeerGroupInfo>(R"({"group_name":"a","group_name":"b","group_proof":[]})"),
            "duplicate field `group_name`");
  EXPECT_EQ(read_error<pr::PeerGroupInfo>(R"({"0":"a","1":[1],"7":0,"other":{}})"), "ok");
}

pr::RoutePeerInfo full_record() {
  pr::RoutePeerInfo r;
  r.peer_id = 10;
  r.inst_id = cm::UUID{1, 2, 3, 4};
  r.cost = 1;
  r.ipv4_addr = cm::Ipv4Addr{0x0a7e0001};
  r.proxy_cidrs = {"192.168.1.0/24", ""};
  r.hostname = "node";
  r.udp_nat_type = static_cast<std::int32_t>(cm::NatType::FullCone);
  r.last_update = pb::google::protobuf::Timestamp{1700000000, 5000000};
  r.version = 3;
  r.tessarin_version = "2.4.0";
  r.feature_flag = cm::PeerFeatureFlag{};
  r.feature_flag->support_conn_list_sync = true;
  r.peer_route_id = UINT64_MAX;
  r.network_length = 24;
  r.quic_port = 11012;
  r.ipv6_addr = cm::Ipv6Inet{cm::Ipv6Addr{0xfd000000, 0, 0, 1}, 64};
  r.groups = {pr::PeerGroupInfo{"ops", {9}}};
  r.tcp_nat_type = 99;
  r.noise_static_pubkey = {0, 255};
  r.trusted_credential_pubkeys = {pr::TrustedCredentialPubkeyProof{}};
  r.ipv6_public_addr_prefix = cm::Ipv6Inet{cm::Ipv6Addr{0x20010db8, 0, 0, 0}, 48};
  r.ipv6_public_addr_lease = cm::Ipv6Inet{cm::Ipv6Addr{0x20010db8, 0, 0, 5}, 128};
  return r;
}

TEST(RoutePeerInfo, WireVectors) {
  expect_wire(pr::RoutePeerInfo{}, {});
  pr::RoutePeerInfo h;
  h.hostname = "";
  expect_wire(h, hx("32 00"));
  pr::RoutePeerInfo q;
  q.quic_port = 0;
  expect_wire(q, hx("70 00"));
  pr::RoutePeerInfo g;
  g.groups.emplace_back();
  expect_wire(g, hx("82 01 00"));
  pr::RoutePeerInfo n;
  n.udp_nat_type = 42;
  expect_wire(n, hx("38 2a"));
  n.udp_nat_type = -1;
  expect_wire(n, hx("38 ff ff ff ff ff ff ff ff ff 01"));
  pr::RoutePeerInfo t;
  t.last_update = pb::google::protobuf::Timestamp{};
  expect_wire(t, hx("42 00"));
  EXPECT_NE(t.to_structured().find(R"("last_update":"1970-01-01T00:00:00Z")"), std::string::npos);
  // Two-byte keys of the high field numbers, in number order.
  pr::RoutePeerInfo hi;
  hi.tcp_nat_type = 1;
  hi.noise_static_pubkey = {5};
  hi.ipv6_public_addr_lease = cm::Ipv6Inet{};
  hi.ipv6_public_addr_prefix = cm::Ipv6Inet{};
  expect_wire(hi, hx("88 01 01  92 01 01 05  b2 01 00  c2 01 00"));
  expect_wire(full_record(), full_record().encode_to_vec());
}

TEST(RoutePeerInfo, DecodeRules) {
  // Fields 20, 21 and 23 are not declared: skipped and not written back.
  auto r = pr::RoutePeerInfo::decode(hx("a0 01 05  a8 01 07  ba 01 00  08 01"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->encode_to_vec(), hx("08 01"));
  // Two occurrences of feature_flag merge.
  auto f = pr::RoutePeerInfo::decode(hx("5a 02 08 01  5a 02 10 01"));
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->feature_flag);
  EXPECT_TRUE(f->feature_flag->is_public_server);
  EXPECT_TRUE(f->feature_flag->avoid_relay_data);
  EXPECT_EQ(decode_error<pr::RoutePeerInfo>(hx("52 01 ff")),
            kP + "RoutePeerInfo.tessarin_version: invalid string value: data is not UTF-8 encoded");
  EXPECT_EQ(decode_error<pr::RoutePeerInfo>(hx("82 01 03 0a 01 ff")),
            kP + "PeerGroupInfo.group_name: RoutePeerInfo.groups: invalid string value: data is not UTF-8 encoded");
}

TEST(RoutePeerInfos, DecodeMemoryIsBounded) {
  // Empty records cost two input bytes each but hundreds of bytes in memory.
  B empties;
  for (int i = 0; i < (2 << 20); ++i) empties.insert(empties.end(), {0x0a, 0x00});
  EXPECT_EQ(decode_error<pr::RoutePeerInfos>(empties), kP + "RoutePeerInfos.items: allocation limit reached");
  // A few of them fit the fixed allowance; sparse records (16 bytes each) and
  // full ones fit at any count.
  EXPECT_EQ(decode_error<pr::RoutePeerInfos>(B(empties.begin(), empties.begin() + 2 * 64)), "ok");
  pr::RoutePeerInfo sparse;
  sparse.peer_id = 7;
  sparse.inst_id = cm::UUID{1, 2, 3, 4};
  sparse.version = 1;
  for (const auto& record : {sparse, full_record()}) {
    pr::RoutePeerInfos many;
    many.items.assign(20000, record);
    EXPECT_EQ(decode_error<pr::RoutePeerInfos>(many.encode_to_vec()), "ok");
  }
}

TEST(RoutePeerInfo, DebugAndStructured) {
  pr::RoutePeerInfo r;
  r.udp_nat_type = 42;
  r.tcp_nat_type = static_cast<std::int32_t>(cm::NatType::SymmetricEasyDec);
  auto d = r.debug_text();
  EXPECT_EQ(d.rfind("RoutePeerInfo { peer_id: 0, inst_id: None, cost: 0, ipv4_addr: None, proxy_cidrs: [], "
                    "hostname: None, udp_nat_type: 42, last_update: None,", 0),
            0u)
      << d;
  EXPECT_NE(d.find("tcp_nat_type: SymmetricEasyDec,"), std::string::npos) << d;
  EXPECT_NE(r.to_structured().find(R"("udp_nat_type":42)"), std::string::npos);
  expect_structured_round_trip(full_record());
  expect_structured_round_trip(pr::RoutePeerInfo{});
  const std::string required =
      R"("peer_id":1,"cost":0,"proxy_cidrs":[],"udp_nat_type":0,"version":0,"tessarin_version":"",)"
      R"("peer_route_id":0,"network_length":0,"groups":[],"tcp_nat_type":0,"trusted_credential_pubkeys":[])";
  EXPECT_EQ(read_error<pr::RoutePeerInfo>("{" + required + "}"), "missing field `noise_static_pubkey`");
  auto no_host = pr::RoutePeerInfo::from_structured("{" + required + R"(,"noise_static_pubkey":[]})");
  ASSERT_TRUE(no_host) << no_host.error().text();
  EXPECT_FALSE(no_host->hostname);
  auto null_host =
      pr::RoutePeerInfo::from_structured("{" + required + R"(,"noise_static_pubkey":[],"hostname":null})");
  ASSERT_TRUE(null_host);
  EXPECT_EQ(*null_host, *no_host);
}

TEST(ConnMaps, BitmapVector) {
  // Peers 1 (v5), 2 (v3), 7 (v0); 1 -> 2, 1 -> 7, 2 -> 1.
  pr::RouteConnBitmap m;
  m.peer_ids = {{1, 5}, {2, 3}, {7, 0}};
  m.bitmap.assign(peer_rpc::conn_bitmap_len(3), 0);
  peer_rpc::conn_bitmap_set(m.bitmap, 3, 0, 1);
  peer_rpc::conn_bitmap_set(m.bitmap, 3, 0, 2);
  peer_rpc::conn_bitmap_set(m.bitmap, 3, 1, 0);
  expect_wire(m, hx("0a 04 08 01 10 05  0a 04 08 02 10 03  0a 02 08 07  12 02 0e 00"));
  EXPECT_EQ(m.to_structured(),
            R"({"peer_ids":[{"peer_id":1,"version":5},{"peer_id":2,"version":3},{"peer_id":7,"version":0}],)"
            R"("bitmap":[14,0]})");
  expect_wire(pr::RouteConnBitmap{}, {});
  EXPECT_EQ(pr::RouteConnBitmap{}.to_structured(), R"({"peer_ids":[],"bitmap":[]})");
  pr::RouteConnBitmap zero;
  zero.peer_ids.emplace_back();
  expect_wire(zero, hx("0a 00"));
  EXPECT_EQ(read_error<pr::RouteConnBitmap>(R"({"peer_ids":[]})"), "missing field `bitmap`");
  EXPECT_EQ(read_error<pr::RouteConnBitmap>(R"({"peer_ids":[],"bitmap":"Dg=="})").rfind("invalid type", 0), 0u);
}

TEST(ConnMaps, PeerList) {
  pr::RouteConnPeerList::PeerConnInfo e;
  e.connected_peer_ids = {1, 300};
  expect_wire(e, hx("12 03 01 ac 02"));
  auto unpacked = pr::RouteConnPeerList::PeerConnInfo::decode(hx("10 01 10 ac 02"));
  ASSERT_TRUE(unpacked);
  EXPECT_EQ(*unpacked, e);
  auto mixed = pr::RouteConnPeerList::PeerConnInfo::decode(hx("12 01 01 10 ac 02"));
  ASSERT_TRUE(mixed);
  EXPECT_EQ(*mixed, e);
  pr::RouteConnPeerList::PeerConnInfo zero_id;
  zero_id.peer_id = pr::PeerIdVersion{};
  expect_wire(zero_id, hx("0a 00"));
  pr::RouteConnPeerList list;
  list.peer_conn_infos = {zero_id, pr::RouteConnPeerList::PeerConnInfo{}};
  expect_wire(list, hx("0a 02 0a 00  0a 00"));
  EXPECT_EQ(list.to_structured(),
            R"({"peer_conn_infos":[{"peer_id":{"peer_id":0,"version":0},"connected_peer_ids":[]},)"
            R"({"peer_id":null,"connected_peer_ids":[]}]})");
  expect_structured_round_trip(list);
  EXPECT_EQ(list.debug_text(),
            "RouteConnPeerList { peer_conn_infos: [PeerConnInfo { peer_id: Some(PeerIdVersion { peer_id: 0, "
            "version: 0 }), connected_peer_ids: [] }, PeerConnInfo { peer_id: None, connected_peer_ids: [] }] }");
  EXPECT_EQ(decode_error<pr::RouteConnPeerList>(hx("0a 04 0a 02 10 ff")),
            kP + "PeerIdVersion.version: PeerConnInfo.peer_id: RouteConnPeerList.peer_conn_infos: invalid varint");
  EXPECT_EQ(read_error<pr::RouteConnPeerList::PeerConnInfo>("{}"), "missing field `connected_peer_ids`");
  pr::RoutePeerInfos infos;
  infos.items = {pr::RoutePeerInfo{}, full_record()};
  const auto len = full_record().encoded_len();
  ASSERT_GE(len, 128u);
  ASSERT_LT(len, 16384u);
  const B head = {0x0a, static_cast<std::uint8_t>(0x80 | (len & 0x7f)), static_cast<std::uint8_t>(len >> 7)};
  expect_wire(infos, cat(hx("0a 00"), cat(head, full_record().encode_to_vec())));
  EXPECT_EQ(decode_error<pr::RoutePeerInfos>(hx("0a 02 08 ff")),
            kP + "RoutePeerInfo.peer_id: RoutePeerInfos.items: invalid varint");
}

TEST(ForeignNetworks, WireVectors) {
  expect_wire(pr::ForeignNetworkRouteInfoKey{1, "ab"}, hx("08 01 12 02 61 62"));
  expect_wire(pr::ForeignNetworkRouteInfoKey{}, {});
  pr::ForeignNetworkRouteInfoEntry e;
  e.foreign_peer_ids = {1, 300};
  expect_wire(e, hx("0a 03 01 ac 02"));
  auto unpacked = pr::ForeignNetworkRouteInfoEntry::decode(hx("08 01 08 ac 02"));
  ASSERT_TRUE(unpacked);
  EXPECT_EQ(*unpacked, e);
  auto mixed = pr::ForeignNetworkRouteInfoEntry::decode(hx("0a 01 01 08 02"));
  ASSERT_TRUE(mixed);
  EXPECT_EQ(mixed->foreign_peer_ids, (std::vector<std::uint32_t>{1, 2}));
  pr::ForeignNetworkRouteInfoEntry ts;
  ts.last_update = pb::google::protobuf::Timestamp{};
  expect_wire(ts, hx("12 00"));

  pr::RouteForeignNetworkInfos infos;
  infos.infos.emplace_back();
  expect_wire(infos, hx("0a 00"));
  infos.infos[0].key = pr::ForeignNetworkRouteInfoKey{1, "ab"};
  expect_wire(infos, hx("0a 08 0a 06 08 01 12 02 61 62"));
  expect_wire(pr::RouteForeignNetworkInfos{}, {});
  EXPECT_EQ(decode_error<pr::RouteForeignNetworkInfos>(hx("0a 04 12 02 18 ff")),
            kP + "ForeignNetworkRouteInfoEntry.version: Info.value: RouteForeignNetworkInfos.infos: invalid varint");
}

TEST(ForeignNetworks, SummaryMap) {
  using S = pr::RouteForeignNetworkSummary;
  struct Case {
    const char* name;
    std::map<std::uint32_t, S::Info> map;
    const char* hex;
  };
  const Case cases[] = {
      {"key only", {{5, {}}}, "0a 02 08 05"},
      {"key 0", {{0, {0, 2, 3}}}, "0a 06 12 04 10 02 18 03"},
      {"all default", {{0, {}}}, "0a 00"},
      {"full", {{7, {7, 1, 4}}}, "0a 0a 08 07 12 06 08 07 10 01 18 04"},
      {"empty", {}, ""},
      {"ascending", {{7, {}}, {5, {}}}, "0a 02 08 05 0a 02 08 07"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_wire(S{c.map}, hx(c.hex));
  }
  auto later = S::decode(hx("0a 04 08 01 12 00  0a 06 08 01 12 02 10 09"));
  ASSERT_TRUE(later);
  EXPECT_EQ(later->info_map.at(1), (S::Info{0, 9, 0}));
  EXPECT_EQ(decode_error<S>(hx("0a 05 08 01")), kP + "RouteForeignNetworkSummary.info_map: buffer underflow");
  EXPECT_EQ(decode_error<S>(hx("0a 01 08 05")), kP + "RouteForeignNetworkSummary.info_map: delimited length exceeded");
  EXPECT_EQ(decode_error<S>(hx("0a 04 12 02 10 ff")),
            kP + "Info.network_count: RouteForeignNetworkSummary.info_map: invalid varint");

  S s{{{7, {7, 1, 4}}, {2, {}}}};
  EXPECT_EQ(s.debug_text(),
            "RouteForeignNetworkSummary { info_map: {2: Info { peer_id: 0, network_count: 0, peer_count: 0 }, "
            "7: Info { peer_id: 7, network_count: 1, peer_count: 4 }} }");
  EXPECT_EQ(s.to_structured(),
            R"({"info_map":{"2":{"peer_id":0,"network_count":0,"peer_count":0},)"
            R"("7":{"peer_id":7,"network_count":1,"peer_count":4}}})");
  expect_structured_round_trip(s);
  auto rep = S::from_structured(R"({"info_map":{"1":{"peer_id":1,"network_count":1,"peer_count":1},)"
                                R"("1":{"peer_id":2,"network_count":2,"peer_count":2}}})");
  ASSERT_TRUE(rep) << rep.error().text();
  EXPECT_EQ(rep->info_map.at(1).peer_id, 2u);
  EXPECT_EQ(read_error<S>(R"({"info_map":{}})"), "ok");
  EXPECT_EQ(read_error<S>("{}"), "missing field `info_map`");
}

TEST(ForeignNetworks, EntryStructuredAndRedaction) {
  pr::ForeignNetworkRouteInfoEntry e{{3, 4}, pb::google::protobuf::Timestamp{1, 0}, 1700000000,
                                     B(32, 0xab), 9};
  expect_structured_round_trip(e);
  EXPECT_EQ(read_error<pr::ForeignNetworkRouteInfoEntry>(
                R"({"foreign_peer_ids":[],"network_secret_digest":[],"my_peer_id_for_this_network":0})"),
            "missing field `version`");
  auto no_ts = pr::ForeignNetworkRouteInfoEntry::from_structured(
      R"({"foreign_peer_ids":[],"version":1,"network_secret_digest":[],"my_peer_id_for_this_network":0})");
  ASSERT_TRUE(no_ts) << no_ts.error().text();
  EXPECT_FALSE(no_ts->last_update);
  // The digest admits its holder to that network: never shown in logs or read-backs.
  EXPECT_EQ(e.debug_text(),
            "ForeignNetworkRouteInfoEntry { foreign_peer_ids: [3, 4], last_update: Some(Timestamp { seconds: 1, "
            "nanos: 0 }), version: 1700000000, network_secret_digest: <redacted>, my_peer_id_for_this_network: 9 }");
  EXPECT_NE(e.to_structured({.redact_secrets = true}).find(R"("network_secret_digest":"<redacted>")"),
            std::string::npos);
  EXPECT_EQ(e.to_structured({.redact_secrets = true}).find("171"), std::string::npos);
}

TEST(GlobalPeerMap, ResponseVectors) {
  using R = pr::GetGlobalPeerMapResponse;
  R r;
  r.global_peer_map[1].direct_peers[2].latency_ms = 5;
  r.digest = 42;
  expect_wire(r, hx("0a 0c 08 01 12 08 0a 06 08 02 12 02 08 05 10 2a"));
  EXPECT_EQ(r.debug_text(),
            "GetGlobalPeerMapResponse { global_peer_map: {1: PeerInfoForGlobalMap { direct_peers: "
            "{2: DirectConnectedPeerInfo { latency_ms: 5 }} }}, digest: Some(42) }");
  EXPECT_EQ(r.to_structured(),
            R"({"global_peer_map":{"1":{"direct_peers":{"2":{"latency_ms":5}}}},"digest":42})");
  expect_structured_round_trip(r);
  expect_wire(R{}, {});
  R zero;
  zero.digest = 0;
  expect_wire(zero, hx("10 00"));
  R lone;
  lone.global_peer_map[7];
  expect_wire(lone, hx("0a 02 08 07"));
  R key0;
  key0.global_peer_map[0];
  expect_wire(key0, hx("0a 00"));
  pr::PeerInfoForGlobalMap zero_latency;
  zero_latency.direct_peers[3];
  expect_wire(zero_latency, hx("0a 02 08 03"));
  expect_wire(pr::DirectConnectedPeerInfo{-1}, hx("08 ff ff ff ff ff ff ff ff ff 01"));

  // A repeated reporter replaces the earlier value whole.
  auto rep = R::decode(hx("0a 0c 08 01 12 08 0a 06 08 02 12 02 08 05  0a 0c 08 01 12 08 0a 06 08 03 12 02 08 06"));
  ASSERT_TRUE(rep);
  ASSERT_EQ(rep->global_peer_map.size(), 1u);
  EXPECT_EQ(rep->global_peer_map.at(1).direct_peers.size(), 1u);
  EXPECT_EQ(rep->global_peer_map.at(1).direct_peers.at(3).latency_ms, 6);
  EXPECT_EQ(decode_error<R>(hx("0a 08 12 06 0a 04 12 02 08 ff")),
            kP + "DirectConnectedPeerInfo.latency_ms: PeerInfoForGlobalMap.direct_peers: "
                 "GetGlobalPeerMapResponse.global_peer_map: invalid varint");
}

TEST(GlobalPeerMap, Structured) {
  using R = pr::GetGlobalPeerMapResponse;
  R r;
  r.global_peer_map[9];
  EXPECT_EQ(r.to_structured(), R"({"global_peer_map":{"9":{"direct_peers":{}}},"digest":null})");
  expect_structured_round_trip(r);
  EXPECT_EQ(read_error<R>(R"({"digest":1})"), "missing field `global_peer_map`");
  EXPECT_EQ(read_error<pr::PeerInfoForGlobalMap>("{}"), "missing field `direct_peers`");
  EXPECT_EQ(read_error<pr::DirectConnectedPeerInfo>("{}"), "missing field `latency_ms`");
  auto seq = R::from_structured(R"([{"5":{"direct_peers":{"6":[-3]}}}, 7])");
  ASSERT_TRUE(seq) << seq.error().text();
  EXPECT_EQ(seq->global_peer_map.at(5).direct_peers.at(6).latency_ms, -3);
  EXPECT_EQ(seq->digest, 7u);
  EXPECT_NE(read_error<pr::PeerInfoForGlobalMap>(R"({"direct_peers":{"a":{"latency_ms":1}}})"), "ok");
  EXPECT_NE(read_error<pr::PeerInfoForGlobalMap>(R"({"direct_peers":{"4294967296":{"latency_ms":1}}})"), "ok");
}

TEST(SyncRoute, RequestWireOrderAndOneof) {
  pr::SyncRouteInfoRequest q;
  q.my_peer_id = 1;
  q.my_session_id = 2;
  q.is_initiator = true;
  q.conn_info.emplace<pr::SyncRouteInfoRequest::kConnPeerList>();
  q.foreign_network_infos.emplace();
  expect_wire(q, hx("08 01 10 02 18 01 3a 00 32 00"));
  EXPECT_EQ(q.debug_text(),
            "SyncRouteInfoRequest { my_peer_id: 1, my_session_id: 2, is_initiator: true, peer_infos: None, "
            "foreign_network_infos: Some(RouteForeignNetworkInfos { infos: [] }), "
            "conn_info: Some(ConnPeerList(RouteConnPeerList { peer_conn_infos: [] })) }");
  EXPECT_EQ(q.to_structured(),
            R"({"my_peer_id":1,"my_session_id":2,"is_initiator":true,"peer_infos":null,)"
            R"("foreign_network_infos":{"infos":[]},"conn_info":{"ConnPeerList":{"peer_conn_infos":[]}}})");
  expect_structured_round_trip(q);

  auto replaced = pr::SyncRouteInfoRequest::decode(hx("3a 00 32 00 2a 00"));
  ASSERT_TRUE(replaced);
  ASSERT_EQ(replaced->conn_info.index(), pr::SyncRouteInfoRequest::kConnBitmap);
  EXPECT_EQ(std::get<pr::SyncRouteInfoRequest::kConnBitmap>(replaced->conn_info), pr::RouteConnBitmap{});
  EXPECT_TRUE(replaced->foreign_network_infos);
  auto merged = pr::SyncRouteInfoRequest::decode(hx("2a 02 0a 00  2a 03 12 01 01"));
  ASSERT_TRUE(merged);
  const auto& bm = std::get<pr::SyncRouteInfoRequest::kConnBitmap>(merged->conn_info);
  EXPECT_EQ(bm.peer_ids.size(), 1u);
  EXPECT_EQ(bm.bitmap, B{1});

  expect_wire(pr::SyncRouteInfoRequest{}, {});
  EXPECT_EQ(decode_error<pr::SyncRouteInfoRequest>(hx("3a 01 00")),
            kP + "SyncRouteInfoRequest.conn_info: invalid tag value: 0");
  EXPECT_EQ(decode_error<pr::SyncRouteInfoRequest>(hx("22 02 0a ff")).rfind(kP, 0), 0u);
}

TEST(SyncRoute, RequestStructuredReading) {
  using Q = pr::SyncRouteInfoRequest;
  EXPECT_EQ(read_error<Q>(R"({"my_peer_id":1,"is_initiator":false})"), "missing field `my_session_id`");
  auto bare = Q::from_structured(R"({"my_peer_id":1,"my_session_id":2,"is_initiator":false})");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->peer_infos || bare->foreign_network_infos);
  EXPECT_EQ(bare->conn_info.index(), 0u);
  auto seq = Q::from_structured(R"([1, 2, true, null, null, {"ConnBitmap": {"peer_ids": [], "bitmap": [3]}}])");
  ASSERT_TRUE(seq) << seq.error().text();
  EXPECT_EQ(std::get<Q::kConnBitmap>(seq->conn_info).bitmap, B{3});
  auto by_index = Q::from_structured(R"({"my_peer_id":1,"my_session_id":2,"is_initiator":false,)"
                                     R"("conn_info":{"1":{"peer_conn_infos":[]}}})");
  ASSERT_TRUE(by_index) << by_index.error().text();
  EXPECT_EQ(by_index->conn_info.index(), Q::kConnPeerList);
  EXPECT_EQ(read_error<Q>(R"({"my_peer_id":1,"my_session_id":2,"is_initiator":false,"conn_info":{"Bitmap":{}}})"),
            "unknown variant `Bitmap`, expected `ConnBitmap` or `ConnPeerList`");
  EXPECT_EQ(read_error<Q>(R"({"my_peer_id":1,"my_session_id":2,"is_initiator":false,"conn_info":{"2":{}}})"),
            "invalid value: integer `2`, expected variant index 0 <= i < 2");
  EXPECT_EQ(read_error<Q>(R"({"my_peer_id":1,"my_session_id":2,"is_initiator":false,"conn_info":5})"),
            "invalid type: integer `5`, expected enum ConnInfo");
}

TEST(SyncRoute, Response) {
  using P = pr::SyncRouteInfoResponse;
  P dup;
  dup.error = static_cast<std::int32_t>(pr::SyncRouteInfoError::DuplicatePeerId);
  expect_wire(dup, hx("18 00"));
  EXPECT_EQ(dup.debug_text(), "SyncRouteInfoResponse { is_initiator: false, session_id: 0, error: Some(DuplicatePeerId) }");
  EXPECT_EQ(dup.to_structured(), R"({"is_initiator":false,"session_id":0,"error":0})");
  auto back = P::from_structured(dup.to_structured());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->error, 0);
  P stopped;
  stopped.error = static_cast<std::int32_t>(pr::SyncRouteInfoError::Stopped);
  expect_wire(stopped, hx("18 01"));
  expect_wire(P{true, 5, std::nullopt}, hx("08 01 10 05"));
  P odd;
  odd.error = -1;
  expect_wire(odd, hx("18 ff ff ff ff ff ff ff ff ff 01"));
  EXPECT_EQ(odd.debug_text(), "SyncRouteInfoResponse { is_initiator: false, session_id: 0, error: Some(-1) }");
  P big{false, UINT64_MAX, std::nullopt};
  EXPECT_EQ(big.to_structured(), R"({"is_initiator":false,"session_id":18446744073709551615,"error":null})");
  EXPECT_EQ(read_error<P>(R"({"is_initiator":false,"session_id":0,"error":"Stopped"})").rfind("invalid type", 0), 0u);
  EXPECT_EQ(read_error<P>(R"({"is_initiator":false})"), "missing field `session_id`");
}

}  // namespace
}  // namespace tessarin::proto::peer_rpc_test
