#include <gtest/gtest.h>

#include "proto/rpc_piece.h"
#include "test_util.h"

namespace tessarin::proto::test {
namespace {

using namespace pb::common;
using pb::error::Error;

Error error_with(Error::ErrorKind k) {
  Error e;
  e.error_kind = std::move(k);
  return e;
}

TEST(Wire, ErrorKindsEncodeExactly) {
  struct Case {
    const char* name;
    Error msg;
    B bytes;
  };
  std::vector<Case> cases = {
      {"unset", Error{}, {}},
      {"prost decode", error_with(pb::error::ProstDecodeError{}), {0x22, 0x00}},
      {"prost encode", error_with(pb::error::ProstEncodeError{}), {0x2A, 0x00}},
      {"other empty", error_with(pb::error::OtherError{}), {0x0A, 0x00}},
      {"timeout x", error_with(pb::error::Timeout{"x"}), {0x42, 0x03, 0x0A, 0x01, 0x78}},
      {"invalid index 0", error_with(pb::error::InvalidMethodIndex{}), {0x12, 0x00}},
      {"invalid index 2", error_with(pb::error::InvalidMethodIndex{"", 2}), {0x12, 0x02, 0x10, 0x02}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.msg.encode_to_vec(), c.bytes);
    EXPECT_EQ(c.msg.encoded_len(), c.bytes.size());
    auto back = Error::decode(c.bytes);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, c.msg);
  }
}

TEST(Wire, OneofMergeAndReplace) {
  auto a = Error::decode(B{0x0A, 0x00, 0x42, 0x00});
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, error_with(pb::error::Timeout{}));
  auto b = Error::decode(B{0x0A, 0x03, 0x0A, 0x01, 0x61, 0x0A, 0x00});
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, error_with(pb::error::OtherError{"a"}));
}

TEST(Wire, RpcPiecesMatchVectors) {
  RpcPacketTemplate t;
  t.from_peer = 1;
  t.to_peer = 2;
  t.transaction_id = 7;
  t.descriptor = RpcDescriptor{"d", "S", "S", 2};
  t.is_request = true;
  t.compression_info = RpcCompressionInfo{1, 2};
  const B body = {0xAA, 0xBB, 0xCC};
  auto p0 = build_rpc_piece(t, 1, 0, body);
  EXPECT_EQ(p0.encode_to_vec(), (B{0x08, 0x01, 0x10, 0x02, 0x18, 0x07, 0x22, 0x0B, 0x0A, 0x01, 0x64, 0x12,
                                   0x01, 0x53, 0x1A, 0x01, 0x53, 0x20, 0x02, 0x2A, 0x03, 0xAA, 0xBB, 0xCC,
                                   0x30, 0x01, 0x38, 0x01, 0x52, 0x04, 0x08, 0x01, 0x10, 0x02}));
  t.compression_info.algo = 2;
  auto p1 = build_rpc_piece(t, 2, 1, body);
  EXPECT_EQ(p1.encode_to_vec(), (B{0x08, 0x01, 0x10, 0x02, 0x18, 0x07, 0x2A, 0x03, 0xAA, 0xBB, 0xCC, 0x30,
                                   0x01, 0x38, 0x02, 0x40, 0x01}));
  EXPECT_FALSE(p1.descriptor);
  t.compression_info.algo = 1;
  EXPECT_TRUE(build_rpc_piece(t, 2, 1, body).descriptor);
  EXPECT_FALSE(build_rpc_piece(t, 2, 1, body).compression_info);

  RpcPacket neg;
  neg.transaction_id = -1;
  B neg_bytes = {0x18, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01};
  EXPECT_EQ(neg.encode_to_vec(), neg_bytes);
  EXPECT_EQ(RpcPacket::decode(neg_bytes)->transaction_id, -1);
}

TEST(Wire, FlagsFollowFieldNumbers) {
  FlagsInConfig f;
  f.quic_listen_port = 4294967295u;
  EXPECT_EQ(f.encode_to_vec(), (B{0x88, 0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}));
  f = {};
  f.foreign_relay_bps_limit = UINT64_MAX;
  auto bytes = f.encode_to_vec();
  ASSERT_EQ(bytes.size(), 12u);
  EXPECT_EQ(bytes[0], 0xD0);
  EXPECT_EQ(bytes[1], 0x01);
  // 26 (foreign limit) is written before 33 (quic port) and 35 (relay quic).
  f.quic_listen_port = 1;
  f.disable_relay_quic = true;
  bytes = f.encode_to_vec();
  EXPECT_EQ(bytes[12], 0x88);
  EXPECT_EQ(bytes[15], 0x98);
  // Field 14 is undeclared: skipped and not written again.
  auto d = FlagsInConfig::decode(B{0x70, 0x05, 0x28, 0x10});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->mtu, 16u);
  EXPECT_EQ(d->encode_to_vec(), (B{0x28, 0x10}));
}

TEST(Wire, PresenceAndShapes) {
  LimiterConfig l;
  l.bps = 0;
  EXPECT_EQ(l.encode_to_vec(), (B{0x10, 0x00}));
  IpAddr ip;
  ip.ip.emplace<IpAddr::kIpv4>();
  EXPECT_EQ(ip.encode_to_vec(), (B{0x0A, 0x00}));
  EXPECT_EQ(IpAddr::decode(B{0x0A, 0x00})->ip.index(), IpAddr::kIpv4);
  SocketAddr sa;
  sa.port = 443;
  sa.ip.emplace<SocketAddr::kIpv4>(Ipv4Addr{1});
  EXPECT_EQ(sa.encode_to_vec(), (B{0x0A, 0x02, 0x08, 0x01, 0x18, 0xBB, 0x03}));
  TunnelInfo ti;
  ti.local_addr = Url{};
  EXPECT_EQ(ti.encode_to_vec(), (B{0x12, 0x00}));
  EXPECT_TRUE(TunnelInfo::decode(B{0x12, 0x00})->local_addr.has_value());
  PeerFeatureFlag all;
  all.is_public_server = all.avoid_relay_data = all.kcp_input = all.no_relay_kcp = all.support_conn_list_sync =
      all.quic_input = all.no_relay_quic = all.is_credential_peer = all.need_p2p = all.disable_p2p =
          all.ipv6_public_addr_provider = true;
  EXPECT_EQ(all.encode_to_vec().size(), 22u);
  EXPECT_TRUE(PeerFeatureFlag::decode(B{0x08, 0x02})->is_public_server);
  PortForwardConfigPb pf;
  pf.socket_type = 1;
  EXPECT_EQ(pf.encode_to_vec(), (B{0x18, 0x01}));
}

TEST(Wire, RepeatedMapAndMerge) {
  using pb::tessarin_test::Kitchen;
  // Packed and unpacked occurrences both append.
  auto k = Kitchen::decode(B{0x2A, 0x02, 0x01, 0x02, 0x28, 0x03});
  ASSERT_TRUE(k);
  EXPECT_EQ(k->nums, (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(k->encode_to_vec(), (B{0x2A, 0x03, 0x01, 0x02, 0x03}));
  // Map entries: default key and value are left out; a later entry replaces.
  Kitchen m;
  m.by_id[0] = "";
  m.by_id[5] = "x";
  EXPECT_EQ(m.encode_to_vec(), (B{0x3A, 0x00, 0x3A, 0x05, 0x08, 0x05, 0x12, 0x01, 0x78}));
  auto r = Kitchen::decode(B{0x3A, 0x02, 0x08, 0x05, 0x3A, 0x05, 0x08, 0x05, 0x12, 0x01, 0x79});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->by_id.at(5), "y");
  // A scalar met twice: the last wins; a message met twice is merged.
  auto c = RpcPacket::decode(B{0x08, 0x01, 0x08, 0x02, 0x52, 0x02, 0x08, 0x02, 0x52, 0x02, 0x10, 0x02});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->from_peer, 2u);
  EXPECT_EQ(c->compression_info, (RpcCompressionInfo{2, 2}));
  // A proto3 optional 0 is written.
  Kitchen o;
  o.maybe = 0;
  EXPECT_EQ(o.encode_to_vec(), (B{0x48, 0x00}));
  // Undeclared fields of every wire type are skipped and dropped.
  auto u = Url::decode(B{0x10, 0x01, 0x19, 1, 2, 3, 4, 5, 6, 7, 8, 0x22, 0x01, 0x00, 0x2D, 1, 2, 3, 4, 0x33,
                         0x08, 0x01, 0x34, 0x0A, 0x01, 0x61});
  ASSERT_TRUE(u) << u.error().text();
  EXPECT_EQ(u->url, "a");
  EXPECT_EQ(u->encode_to_vec(), (B{0x0A, 0x01, 0x61}));
}

B nested(int levels, B inner = {}) {
  // Nest { child: Nest { child: ... inner } }
  for (int i = 0; i < levels; ++i) {
    B outer = {0x0A};
    std::size_t n = inner.size();
    while (n >= 0x80) {
      outer.push_back(static_cast<std::uint8_t>(n | 0x80));
      n >>= 7;
    }
    outer.push_back(static_cast<std::uint8_t>(n));
    outer.insert(outer.end(), inner.begin(), inner.end());
    inner = std::move(outer);
  }
  return inner;
}

TEST(Wire, MalformedInputsGiveExactErrors) {
  using pb::tessarin_test::Nest;
  struct Case {
    const char* name;
    B input;
    std::string text;
  };
  auto limit_text = [](int pairs) {
    std::string s = "failed to decode Protobuf message: ";
    for (int i = 0; i < pairs; ++i) s += "Nest.child: ";
    return s + "recursion limit reached";
  };
  std::vector<Case> cases = {
      {"tag 0", {0x00}, "failed to decode Protobuf message: invalid tag value: 0"},
      {"wire type 6", {0x0E}, "failed to decode Protobuf message: invalid wire type value: 6"},
      {"wire type 7", {0x0F}, "failed to decode Protobuf message: invalid wire type value: 7"},
      {"wrong wire type", {0x12, 0x00},
       "failed to decode Protobuf message: Nest.value: invalid wire type: LengthDelimited (expected Varint)"},
      {"truncated varint", {0x10, 0x80}, "failed to decode Protobuf message: Nest.value: invalid varint"},
      {"ten-byte varint above 1", {0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02},
       "failed to decode Protobuf message: Nest.value: invalid varint"},
      {"key above 32 bits", {0x80, 0x80, 0x80, 0x80, 0x80, 0x01},
       "failed to decode Protobuf message: invalid key value: 34359738368"},
      {"buffer underflow", {0x0A, 0x05, 0x00}, "failed to decode Protobuf message: Nest.child: buffer underflow"},
      {"delimited length exceeded", {0x0A, 0x01, 0x10, 0x01},
       "failed to decode Protobuf message: Nest.child: delimited length exceeded"},
      {"stray end group", {0x1C}, "failed to decode Protobuf message: unexpected end group tag"},
      {"mismatched end group", {0x1B, 0x24}, "failed to decode Protobuf message: unexpected end group tag"},
      {"101 levels", nested(101), limit_text(101)},
      // skipping an undeclared field at the 100th level needs one more level
      {"undeclared field at level 100", nested(100, {0x18, 0x01}), limit_text(100)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Nest::decode(c.input);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.text);
  }
  EXPECT_TRUE(Nest::decode(nested(100)));
  EXPECT_TRUE(Nest::decode(nested(99, {0x18, 0x01})));
}

TEST(Wire, ContextStackAndUtf8) {
  auto r = pb::error::Error::decode(B{0x42, 0x03, 0x0A, 0x01, 0xFF});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "failed to decode Protobuf message: Timeout.error_message: Error.error_kind: invalid string value: "
            "data is not UTF-8 encoded");
  ASSERT_EQ(r.error().stack.size(), 2u);
  EXPECT_EQ(r.error().stack[0].first, "Timeout");
  auto p = RpcPacket::decode(B{0x52, 0x02, 0x08, 0x80});
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().text(),
            "failed to decode Protobuf message: RpcCompressionInfo.algo: RpcPacket.compression_info: invalid varint");
  auto u = UUID::decode(B{0x08});
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().text(), "failed to decode Protobuf message: Uuid.part1: invalid varint");
}

// Each decode may create at most kDecodeMemoryPerInputByte bytes of elements
// per input byte (plus an allowance); shapes that cost more are refused.
TEST(Wire, DecodeMemoryBudget) {
  auto repeat = [](B unit, std::size_t bytes) {
    B out;
    while (out.size() < bytes) out.insert(out.end(), unit.begin(), unit.end());
    return out;
  };
  B packed = {0x2A, 0x80, 0x80, 0x40};  // nums: 1 MiB of one-byte varints
  packed.resize(packed.size() + (1 << 20), 0x01);
  struct Case {
    const char* name;
    B bytes;
    std::string error;  // empty: decodes
  };
  const Case cases[] = {
      {"packed numbers", packed, ""},
      {"empty strings", repeat({0x32, 0x00}, 1 << 20), ""},
      {"strings", repeat({0x32, 0x03, 'a', 'b', 'c'}, 1 << 20), ""},
      {"empty map entries", repeat({0x3A, 0x00}, 1 << 20),
       "failed to decode Protobuf message: Kitchen.by_id: allocation limit reached"},
      {"few empty map entries", repeat({0x3A, 0x00}, 512), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = pb::tessarin_test::Kitchen::decode(c.bytes);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

TEST(Wire, EncodeIntoTooSmallBuffer) {
  pb::error::Error e = error_with(pb::error::Timeout{"x"});
  std::uint8_t buf[3];
  auto r = e.encode_into(buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "failed to encode Protobuf message; insufficient buffer capacity (required: 5, remaining: 3)");
}

}  // namespace
}  // namespace tessarin::proto::test
