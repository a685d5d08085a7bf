// Registration, identity and the conventions every peer_rpc message shares.
#include "pb/google/protobuf/any.pb.h"
#include "pb/google/protobuf/duration.pb.h"
#include "pb/google/protobuf/timestamp.pb.h"
#include "proto/registry.h"
#include "util.h"

namespace tessarin::proto::peer_rpc_test {
namespace {

struct Top {
  const char* name;
  int fields;  // as the structured form counts them (a oneof is one)
};

// Every top-level message of the package with its structured field count.
const Top kTop[] = {
    {"TrustedCredentialPubkey", 6}, {"TrustedCredentialPubkeyProof", 2}, {"PeerGroupInfo", 2},
    {"RoutePeerInfo", 22}, {"PeerIdVersion", 2}, {"RouteConnBitmap", 2}, {"RouteConnPeerList", 1},
    {"RoutePeerInfos", 1}, {"ForeignNetworkRouteInfoKey", 2}, {"ForeignNetworkRouteInfoEntry", 5},
    {"RouteForeignNetworkInfos", 1}, {"RouteForeignNetworkSummary", 1}, {"GetGlobalPeerMapResponse", 2},
    {"PeerInfoForGlobalMap", 1}, {"DirectConnectedPeerInfo", 1}, {"HandshakeRequest", 6}, {"KcpConnData", 2},
    {"PeerConnNoiseMsg1Pb", 6}, {"PeerConnNoiseMsg2Pb", 11}, {"PeerConnNoiseMsg3Pb", 4}, {"RelayNoiseMsg1Pb", 4},
    {"RelayNoiseMsg2Pb", 7}, {"SyncRouteInfoRequest", 6}, {"SyncRouteInfoResponse", 3},
    {"AcquireIpv6PublicAddrLeaseRequest", 2}, {"RenewIpv6PublicAddrLeaseRequest", 3},
    {"ReleaseIpv6PublicAddrLeaseRequest", 2}, {"GetIpv6PublicAddrLeaseRequest", 2}, {"Ipv6PublicAddrLeaseReply", 7},
    {"GetIpListRequest", 0}, {"GetIpListResponse", 5}, {"SendUdpHolePunchPacketRequest", 2},
    {"SelectPunchListenerRequest", 2}, {"SelectPunchListenerResponse", 1}, {"SendPunchPacketConeRequest", 6},
    {"SendPunchPacketHardSymRequest", 5}, {"SendPunchPacketHardSymResponse", 1},
    {"SendPunchPacketEasySymRequest", 6}, {"SendPunchPacketBothEasySymRequest", 5},
    {"SendPunchPacketBothEasySymResponse", 2}, {"TcpHolePunchRequest", 1}, {"TcpHolePunchResponse", 1},
    {"ReportPeersRequest", 2}, {"ReportPeersResponse", 0}, {"GlobalPeerMap", 1}, {"GetGlobalPeerMapRequest", 1},
};

std::string read_text(const MessageInfo& info, std::string_view json) {
  auto r = read_as(info, json);
  return r ? std::string("ok") : r.error().text();
}

TEST(PeerRpcSchema, EveryTopLevelMessageIsRegisteredWithItsTexts) {
  pb::register_peer_rpc();
  for (const auto& t : kTop) {
    SCOPED_TRACE(t.name);
    const std::string url = std::string(kTypeUrlPrefix) + "peer_rpc." + t.name;
    const MessageInfo* info = DecoderRegistry::find(url);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(ReaderRegistry::find(url), info);
    EXPECT_EQ(info->message_name, t.name);
    EXPECT_EQ(info->package_name, "peer_rpc");
    EXPECT_EQ(info->type_url, url);
    EXPECT_EQ(info->member_count, t.fields);
    // Zero bytes decode to the default message, which encodes to zero bytes.
    auto m = decode_as(*info, B{});
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->encode_to_bytes().empty());
    EXPECT_EQ(read_text(*info, "5"), "invalid type: integer `5`, expected struct " + std::string(t.name));
    if (t.fields == 0) {
      EXPECT_EQ(read_text(*info, R"({"anything": [1]})"), "ok");
    } else {
      EXPECT_EQ(read_text(*info, "[]"), "invalid length 0, expected struct " + std::string(t.name) + " with " +
                                            std::to_string(t.fields) + (t.fields == 1 ? " element" : " elements"));
    }
  }
  // Nested messages and map entries have no type URL.
  for (const char* nested : {"peer_rpc.RouteConnPeerList.PeerConnInfo", "peer_rpc.RouteForeignNetworkInfos.Info",
                             "peer_rpc.RouteForeignNetworkSummary.Info",
                             "peer_rpc.GetGlobalPeerMapResponse.GlobalPeerMapEntry"}) {
    EXPECT_EQ(DecoderRegistry::find(std::string(kTypeUrlPrefix) + nested), nullptr) << nested;
  }
  EXPECT_EQ(pr::RouteConnPeerList::PeerConnInfo::message_info().type_url, "");
  EXPECT_EQ(read_error<pr::RouteConnPeerList::PeerConnInfo>("[null]"),
            "invalid length 1, expected struct PeerConnInfo with 2 elements");
  EXPECT_EQ(read_error<pr::RouteForeignNetworkInfos::Info>("[]"),
            "invalid length 0, expected struct Info with 2 elements");
  EXPECT_EQ(read_error<pr::RouteForeignNetworkSummary::Info>("[]"),
            "invalid length 0, expected struct Info with 3 elements");
}

TEST(PeerRpcSchema, IdentityConstants) {
  EXPECT_EQ(pr::GetGlobalPeerMapResponse::kTypeUrl, "type.googleapis.com/peer_rpc.GetGlobalPeerMapResponse");
  pr::GetGlobalPeerMapResponse r;
  EXPECT_EQ(r.message_name(), "GetGlobalPeerMapResponse");
  EXPECT_EQ(r.package_name(), "peer_rpc");
  EXPECT_EQ(pr::RouteForeignNetworkInfos::Info::message_info().code_name, "Info");
}

TEST(PeerRpcSchema, RegisteringTheFileRegistersTheWellKnownTypes) {
  pb::register_peer_rpc();
  for (const char* n : {"Any", "Duration", "Empty", "FieldMask", "Timestamp"})
    EXPECT_NE(DecoderRegistry::find(std::string(kTypeUrlPrefix) + "google.protobuf." + n), nullptr) << n;
  pb::google::protobuf::Duration d{5, 0};
  auto m = unpack_any(pb::google::protobuf::Duration::kTypeUrl, d.encode_to_vec());
  ASSERT_TRUE(m) << m.error().full_text();
  EXPECT_EQ(*m->get_if<pb::google::protobuf::Duration>(), d);
}

TEST(PeerRpcSchema, AnyCarriesPeerRpcMessages) {
  pb::register_peer_rpc();
  pr::GetGlobalPeerMapRequest req{300};
  auto m = unpack_any(pr::GetGlobalPeerMapRequest::kTypeUrl, req.encode_to_vec());
  ASSERT_TRUE(m) << m.error().full_text();
  EXPECT_EQ(*m->get_if<pr::GetGlobalPeerMapRequest>(), req);
  EXPECT_EQ(m->debug_text(), "GetGlobalPeerMapRequest { digest: 300 }");
  // The acquire and get requests share a layout: only the type URL tells them apart.
  pr::AcquireIpv6PublicAddrLeaseRequest acquire{7, std::nullopt};
  auto as_get = unpack_any(pr::GetIpv6PublicAddrLeaseRequest::kTypeUrl, acquire.encode_to_vec());
  ASSERT_TRUE(as_get);
  EXPECT_NE(as_get->get_if<pr::GetIpv6PublicAddrLeaseRequest>(), nullptr);
  EXPECT_EQ(as_get->get_if<pr::GetIpv6PublicAddrLeaseRequest>()->peer_id, 7u);
  auto read = ReaderRegistry::find(pr::SelectPunchListenerRequest::kTypeUrl);
  ASSERT_NE(read, nullptr);
  auto sel = read_as(*read, R"({"force_new": true, "prefer_port_mapping": false})");
  ASSERT_TRUE(sel) << sel.error().text();
  EXPECT_TRUE(sel->get_if<pr::SelectPunchListenerRequest>()->force_new);
}

TEST(PeerRpcSchema, MalformedInputTexts) {
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  const std::string p = "failed to decode Protobuf message: ";
  const Case cases[] = {
      {"tag 0", decode_error<pr::PeerGroupInfo>(hx("00")), p + "invalid tag value: 0"},
      {"wire type 6", decode_error<pr::PeerGroupInfo>(hx("0e")), p + "invalid wire type value: 6"},
      {"wire type 7", decode_error<pr::PeerGroupInfo>(hx("0f")), p + "invalid wire type value: 7"},
      {"length past end", decode_error<pr::PeerGroupInfo>(hx("0a 05 61")), p + "PeerGroupInfo.group_name: buffer underflow"},
      {"key too large", decode_error<pr::PeerGroupInfo>(hx("80 80 80 80 80 01")),
       p + "invalid key value: 34359738368"},
      {"truncated varint key", decode_error<pr::PeerGroupInfo>(hx("80")), p + "invalid varint"},
      {"wrong wire type",
       decode_error<pr::AcquireIpv6PublicAddrLeaseRequest>(hx("0a 00")),
       p + "AcquireIpv6PublicAddrLeaseRequest.peer_id: invalid wire type: LengthDelimited (expected Varint)"},
      {"bad utf-8", decode_error<pr::PeerGroupInfo>(hx("0a 01 ff")),
       p + "PeerGroupInfo.group_name: invalid string value: data is not UTF-8 encoded"},
      {"stray end group", decode_error<pr::PeerGroupInfo>(hx("1c")), p + "unexpected end group tag"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(PeerRpcSchema, UnknownFieldsOfEveryWireTypeAreSkipped) {
  // Field 9 as varint, 64-bit, length-delimited, 32-bit, then a group; then group_name "a".
  B in = hx("48 01  49 01 02 03 04 05 06 07 08  4a 01 00  4d 01 02 03 04  4b 48 01 4c  0a 01 61");
  auto g = pr::PeerGroupInfo::decode(in);
  ASSERT_TRUE(g) << g.error().text();
  EXPECT_EQ(g->group_name, "a");
  EXPECT_EQ(g->encode_to_vec(), hx("0a 01 61"));
}

TEST(PeerRpcSchema, GroupNestingIsBoundedAt100) {
  auto nested = [](int depth) {
    B in;
    for (int i = 0; i < depth; ++i) in.push_back(0x4b);  // start group 9
    for (int i = 0; i < depth; ++i) in.push_back(0x4c);  // end group 9
    return in;
  };
  EXPECT_EQ(decode_error<pr::PeerGroupInfo>(nested(100)), "ok");
  EXPECT_EQ(decode_error<pr::PeerGroupInfo>(nested(101)),
            "failed to decode Protobuf message: recursion limit reached");
}

TEST(PeerRpcSchema, ScalarRules) {
  // A 32-bit field keeps the low 32 bits; the last occurrence wins.
  auto v = pr::PeerIdVersion::decode(hx("08 81 80 80 80 10  10 05 10 07"));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->peer_id, 1u);
  EXPECT_EQ(v->version, 7u);
  // 64-bit values are numbers in the structured form, never text.
  pr::GetGlobalPeerMapRequest r{UINT64_MAX};
  EXPECT_EQ(r.to_structured(), R"({"digest":18446744073709551615})");
  expect_structured_round_trip(r);
}

}  // namespace
}  // namespace tessarin::proto::peer_rpc_test
