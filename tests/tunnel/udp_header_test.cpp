#include "tunnel/udp_header.h"

#include <gtest/gtest.h>

namespace tessarin::tunnel {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::udp;

std::vector<uint8_t> datagram(uint32_t conn_id, uint8_t type, uint16_t len, size_t payload) {
  std::vector<uint8_t> d(8 + payload, 0xAB);
  UDPTunnelHeader{conn_id, type, 0, len}.write(d);
  return d;
}

TEST(UdpHeader, LittleEndianLayout) {
  std::array<uint8_t, 8> b{};
  UDPTunnelHeader{16909060, 3, 0, 0x0102}.write(b);
  EXPECT_EQ(b, (std::array<uint8_t, 8>{0x04, 0x03, 0x02, 0x01, 3, 0, 0x02, 0x01}));
  EXPECT_EQ(UDPTunnelHeader::read(b), (UDPTunnelHeader{16909060, 3, 0, 0x0102}));
  EXPECT_FALSE(UDPTunnelHeader::read(std::span<const uint8_t>(b.data(), 7)));
  EXPECT_EQ(debug_string(UDPTunnelHeader{5, 1, 0, 8}),
            "UDPTunnelHeader { conn_id: U32(5), msg_type: 1, padding: 0, len: U16(8) }");
}

TEST(UdpHeader, ClassifiesMalformedDatagramsWithoutCrashing) {
  std::vector<uint8_t> stun_like = {0x00, 0x01, 0x00, 0x50, 0x21, 0x12, 0xA4, 0x42};
  stun_like.resize(20);
  std::vector<uint8_t> high_first = stun_like;
  high_first[0] = 64;
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool stun_allowed;
    std::optional<UdpDatagramKind> kind;
    std::string error;
  };
  std::vector<Case> cases = {
      {"empty", {}, true, std::nullopt, "udp packet size too small: 0, packet: b\"\""},
      {"seven bytes", std::vector<uint8_t>(7, 0x41), true, std::nullopt,
       "udp packet size too small: 7, packet: b\"AAAAAAA\""},
      {"header only len 0", datagram(1, 3, 0, 0), false, UdpDatagramKind::Tunnel, ""},
      {"len too small", datagram(1, 3, 20, 22), false, std::nullopt,
       "udp packet payload len not match: header len: 20, real len: 30"},
      {"len too large", datagram(1, 3, 100, 4), false, std::nullopt,
       "udp packet payload len not match: header len: 100, real len: 12"},
      {"unknown type passes length check", datagram(1, 0, 4, 4), false, UdpDatagramKind::Tunnel, ""},
      {"stun on listener", stun_like, true, UdpDatagramKind::Stun, ""},
      {"stun on connector", stun_like, false, std::nullopt,
       "udp packet payload len not match: header len: 17060, real len: 20"},
      {"top bits set is not stun", high_first, true, std::nullopt,
       "udp packet payload len not match: header len: 17060, real len: 20"},
  };
  for (const auto& c : cases) {
    auto r = classify_udp_datagram(c.bytes, c.stun_allowed);
    if (c.kind) {
      ASSERT_TRUE(std::holds_alternative<UdpDatagramKind>(r)) << c.name;
      EXPECT_EQ(std::get<UdpDatagramKind>(r), *c.kind) << c.name;
    } else {
      ASSERT_TRUE(std::holds_alternative<UdpDatagramRejection>(r)) << c.name;
      EXPECT_EQ(std::get<UdpDatagramRejection>(r).text, c.error) << c.name;
    }
  }
}

TEST(UdpHeader, ControlDatagramSizesAndFields) {
  std::array<uint8_t, 8> magic = {1, 2, 3, 4, 5, 6, 7, 8};
  auto syn = build_syn_or_sack(UdpPacketType::Syn, 77, magic);
  EXPECT_EQ(syn.size(), 16u);
  EXPECT_EQ(UDPTunnelHeader::read(syn), (UDPTunnelHeader{77, 1, 0, 8}));
  EXPECT_TRUE(std::equal(magic.begin(), magic.end(), syn.begin() + 8));

  udp::endpoint v4(make_address("192.0.2.9"), 11010);
  auto req4 = build_hole_punch_request(v4);
  ASSERT_EQ(req4.size(), 14u);
  EXPECT_EQ(UDPTunnelHeader::read(req4), (UDPTunnelHeader{11010, 6, 0, 6}));
  EXPECT_EQ(req4[12], 0x02);
  EXPECT_EQ(req4[13], 0x2B);
  EXPECT_EQ(read_hole_punch_target(UdpPacketType::V4HolePunch, std::span(req4).subspan(8)), v4);

  udp::endpoint v6(make_address("2001:db8::1"), 443);
  auto req6 = build_hole_punch_request(v6);
  ASSERT_EQ(req6.size(), 26u);
  EXPECT_EQ(read_hole_punch_target(UdpPacketType::V6HolePunch, std::span(req6).subspan(8)), v6);
  EXPECT_FALSE(read_hole_punch_target(UdpPacketType::V6HolePunch, std::span(req6).subspan(8, 17)));
  EXPECT_FALSE(read_hole_punch_target(UdpPacketType::V4HolePunch, std::span(req4).subspan(8, 5)));
}

}  // namespace
}  // namespace tessarin::tunnel
