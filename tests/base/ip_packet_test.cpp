#include "base/ip_packet.h"

#include <vector>

#include <gtest/gtest.h>

#include "base/byte_order.h"

namespace tessarin {
namespace {

namespace ip = boost::asio::ip;

struct V4Spec {
  uint8_t ihl = 5;
  uint8_t protocol = kIpProtoUdp;
  uint16_t flags_offset = 0;  // flags and fragment offset as written
  size_t body = 8;            // bytes behind the header
  std::optional<uint16_t> total = std::nullopt;  // default: the real length
};

std::vector<uint8_t> v4(V4Spec s) {
  const size_t header = std::max<size_t>(20, size_t(s.ihl) * 4);
  std::vector<uint8_t> p(header + s.body, 0);
  p[0] = uint8_t(0x40 | s.ihl);
  store_u16_be(&p[2], s.total.value_or(uint16_t(p.size())));
  store_u16_be(&p[4], 0x1234);
  store_u16_be(&p[6], s.flags_offset);
  p[9] = s.protocol;
  store_u32_be(&p[12], 0x0a000001);
  store_u32_be(&p[16], 0x0a000002);
  if (s.body >= 4) {
    store_u16_be(&p[size_t(s.ihl) * 4], 1000);
    store_u16_be(&p[size_t(s.ihl) * 4 + 2], 53);
  }
  return p;
}

std::vector<uint8_t> v6(uint8_t next, size_t body, std::optional<uint16_t> payload_len = std::nullopt) {
  std::vector<uint8_t> p(40 + body, 0);
  p[0] = 0x60;
  store_u16_be(&p[4], payload_len.value_or(uint16_t(body)));
  p[6] = next;
  p[8] = 0xfd;
  p[23] = 1;
  p[24] = 0xfd;
  p[39] = 2;
  if (body >= 4) {
    store_u16_be(&p[40], 443);
    store_u16_be(&p[42], 5555);
  }
  return p;
}

struct Case {
  const char* name;
  std::vector<uint8_t> bytes;
  bool parses;
  std::optional<size_t> payload_size;  // none: payload() is none
  std::optional<size_t> whole_size;    // none: whole_payload() is none
  std::optional<L4Ports> ports;
};

// payload() serves classification and so takes what the buffer holds;
// whole_payload() serves a proxy that hands the datagram on, so a cut or
// zero-length claim gives none.
TEST(IpPacketView, ReadsOnlyWhatTheHeadersProve) {
  std::vector<Case> cases = {
      {"v4 udp", v4({}), true, 8, 8, L4Ports{1000, 53}},
      {"v4 tcp with options", v4({.ihl = 7, .protocol = kIpProtoTcp}), true, 8, 8, L4Ports{1000, 53}},
      {"v4 icmp has no ports", v4({.protocol = 1}), true, 8, 8, std::nullopt},
      {"v4 ihl below 5", v4({.ihl = 4}), true, std::nullopt, std::nullopt, std::nullopt},
      {"v4 ihl past the end", [] { auto p = v4({.ihl = 15, .body = 0}); p.resize(40); return p; }(), true, std::nullopt,
       std::nullopt, std::nullopt},
      {"v4 total cut at the buffer", v4({.total = 60}), true, 8, std::nullopt, L4Ports{1000, 53}},
      {"v4 total shorter than buffer", v4({.total = 22}), true, 2, 2, std::nullopt},
      {"v4 zero total: offload", v4({.total = 0}), true, 8, std::nullopt, L4Ports{1000, 53}},
      {"v4 first fragment", v4({.flags_offset = 0x2000}), true, 8, 8, L4Ports{1000, 53}},
      {"v4 later fragment", v4({.flags_offset = 0x0003}), true, 8, 8, std::nullopt},
      {"v4 short body", v4({.body = 3}), true, 3, 3, std::nullopt},
      {"v4 fixed header only", v4({.body = 0}), true, 0, 0, std::nullopt},
      {"v4 truncated header", [] { auto p = v4({.body = 0}); p.resize(19); return p; }(), false, {}, {}, {}},
      {"v6 udp", v6(kIpProtoUdp, 8), true, 8, 8, L4Ports{443, 5555}},
      {"v6 extension header: no ports", v6(0, 8), true, 8, 8, std::nullopt},
      {"v6 payload cut at buffer", v6(kIpProtoTcp, 8, 100), true, 8, std::nullopt, L4Ports{443, 5555}},
      {"v6 jumbogram", v6(kIpProtoTcp, 8, 0), true, 8, 0, L4Ports{443, 5555}},
      {"v6 truncated header", [] { auto p = v6(kIpProtoUdp, 0); p.resize(39); return p; }(), false, {}, {}, {}},
      {"v6 with a v4-sized buffer", [] { auto p = v6(kIpProtoUdp, 0); p.resize(20); return p; }(), false, {}, {}, {}},
      {"version 5", [] { auto p = v4({}); p[0] = 0x55; return p; }(), false, {}, {}, {}},
      {"empty", {}, false, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto view = IpPacketView::parse(c.bytes);
    ASSERT_EQ(view.has_value(), c.parses);
    if (!view) continue;
    const auto body = view->payload();
    ASSERT_EQ(body.has_value(), c.payload_size.has_value());
    if (body) {
      EXPECT_EQ(body->size(), *c.payload_size);
      EXPECT_EQ(body->data(), c.bytes.data() + view->header_length());
    }
    const auto whole = view->whole_payload();
    ASSERT_EQ(whole.has_value(), c.whole_size.has_value());
    if (whole) {
      EXPECT_EQ(whole->size(), *c.whole_size);
      EXPECT_EQ(whole->data(), c.bytes.data() + view->header_length());
    }
    EXPECT_EQ(view->ports(), c.ports);
  }
}

TEST(IpPacketView, FieldsOfTheFixedHeaders) {
  const auto a = v4({.ihl = 6, .protocol = kIpProtoTcp, .flags_offset = 0x2005});
  const auto p4 = IpPacketView::parse(a);
  ASSERT_TRUE(p4);
  EXPECT_EQ(p4->version(), 4);
  EXPECT_EQ(p4->src(), ip::make_address("10.0.0.1"));
  EXPECT_EQ(p4->dst(), ip::make_address("10.0.0.2"));
  EXPECT_EQ(p4->protocol(), kIpProtoTcp);
  EXPECT_EQ(p4->header_length(), 24u);
  EXPECT_EQ(p4->length_field(), a.size());
  EXPECT_EQ(p4->identification(), 0x1234);
  EXPECT_EQ(p4->fragment_offset(), 5);
  EXPECT_TRUE(p4->more_fragments());
  EXPECT_TRUE(p4->is_fragment());

  const auto b = v6(kIpProtoUdp, 8);
  const auto p6 = IpPacketView::parse(b);
  ASSERT_TRUE(p6);
  EXPECT_EQ(p6->version(), 6);
  EXPECT_EQ(p6->src(), ip::make_address("fd00::1"));
  EXPECT_EQ(p6->dst(), ip::make_address("fd00::2"));
  EXPECT_EQ(p6->protocol(), kIpProtoUdp);
  EXPECT_EQ(p6->header_length(), 40u);
  EXPECT_FALSE(p6->is_fragment());
}

// Packets of one flow share a hash whatever they carry, so a spreader keeps
// them on one worker; the pieces of a fragmented datagram do too.
TEST(FlowHash, OneFlowOneHash) {
  const auto with_port = [](std::vector<uint8_t> p, size_t at, uint16_t port) {
    store_u16_be(&p[at], port);
    return p;
  };
  struct Pair {
    const char* name;
    std::vector<uint8_t> a, b;
    bool same;
  };
  const std::vector<Pair> pairs = {
      {"v4 payload sizes", v4({.body = 8}), v4({.body = 1200}), true},
      {"v4 first and later fragment", v4({.flags_offset = 0x2000, .body = 64}), v4({.flags_offset = 0x0008}), true},
      {"v4 source port", v4({}), with_port(v4({}), 20, 1001), false},
      {"v4 destination port", v4({}), with_port(v4({}), 22, 54), false},
      {"v4 protocol", v4({.protocol = kIpProtoUdp}), v4({.protocol = kIpProtoTcp}), false},
      {"v6 payload sizes", v6(kIpProtoTcp, 8), v6(kIpProtoTcp, 900), true},
      {"v6 source port", v6(kIpProtoTcp, 8), with_port(v6(kIpProtoTcp, 8), 40, 444), false},
      {"v4 and v6", v4({}), v6(kIpProtoUdp, 8), false},
  };
  for (const auto& c : pairs) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(flow_hash(c.a), 0u);
    EXPECT_EQ(flow_hash(c.a) == flow_hash(c.b), c.same);
  }
  EXPECT_EQ(flow_hash(std::vector<uint8_t>{0x10, 0, 0, 0}), 0u);
}

}  // namespace
}  // namespace tessarin
