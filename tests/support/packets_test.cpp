// The packet builder checked against the node's own IP header view, so a
// test that builds packets by it is sure of what it sends.
#include <gtest/gtest.h>

#include <optional>

#include "support/packets.h"

namespace tessarin::test {
namespace {

TEST(Packets, HeadersReadBackThroughTheView) {
  const Bytes data = {1, 2, 3, 4, 5};
  struct Case {
    const char* name;
    Bytes packet;
    uint8_t version, protocol;
    const char *src, *dst;
    std::optional<L4Ports> ports;
    size_t payload;
  };
  const Case cases[] = {
      {"udp over ipv4", ipv4_packet({"10.1.2.3", "10.4.5.6", kIpProtoUdp}, udp_datagram(53, 5353, data)), 4,
       kIpProtoUdp, "10.1.2.3", "10.4.5.6", L4Ports{53, 5353}, 8 + data.size()},
      {"tcp over ipv4", ipv4_packet({.protocol = kIpProtoTcp}, tcp_segment({.src_port = 40000, .dst_port = 80}, data)),
       4, kIpProtoTcp, "10.0.0.1", "10.0.0.2", L4Ports{40000, 80}, 20 + data.size()},
      {"first packet, tcp", first_packet(kIpProtoTcp, "10.144.0.2", 1, "10.144.0.1", 2), 4, kIpProtoTcp,
       "10.144.0.2", "10.144.0.1", L4Ports{1, 2}, 24},
      {"first packet, udp", first_packet(kIpProtoUdp, "10.144.0.2", 3, "10.144.0.1", 4), 4, kIpProtoUdp,
       "10.144.0.2", "10.144.0.1", L4Ports{3, 4}, 12},
      {"a later fragment hides its ports",
       ipv4_packet({.protocol = kIpProtoUdp, .id = 7, .fragment = 1}, udp_datagram(1, 2)), 4, kIpProtoUdp,
       "10.0.0.1", "10.0.0.2", std::nullopt, 8},
      {"udp over ipv6", ipv6_packet("fd00::1", "fd00::2", kIpProtoUdp, udp_datagram(7, 8, data)), 6, kIpProtoUdp,
       "fd00::1", "fd00::2", L4Ports{7, 8}, 8 + data.size()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto v = IpPacketView::parse(c.packet);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->version(), c.version);
    EXPECT_EQ(v->protocol(), c.protocol);
    EXPECT_EQ(v->src(), boost::asio::ip::make_address(c.src));
    EXPECT_EQ(v->dst(), boost::asio::ip::make_address(c.dst));
    EXPECT_EQ(v->ports(), c.ports);
    const auto whole = v->whole_payload();
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->size(), c.payload);
  }
}

TEST(Packets, FragmentFieldsAreWrittenAsGiven) {
  const auto p = ipv4_packet({.id = 0x1234, .fragment = 0x2000 | 185}, Bytes(16, 0));
  const auto v = IpPacketView::parse(p);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->identification(), 0x1234);
  EXPECT_EQ(v->fragment_offset(), 185);
  EXPECT_TRUE(v->more_fragments());
}

TEST(Packets, ChecksumsVerifyOnlyWhenFilledAndUntouched) {
  auto tcp = ipv4_packet({.protocol = kIpProtoTcp, .header_checksum = true},
                         tcp_segment({.src_port = 1, .dst_port = 2, .seq = 9, .flags = kTcpSyn}, Bytes{1, 2, 3}));
  EXPECT_FALSE(ipv4_checksums_ok(tcp));  // the transport checksum is still zero
  fill_transport_checksum(tcp);
  EXPECT_TRUE(ipv4_checksums_ok(tcp));
  auto udp = ipv4_packet({.header_checksum = true}, udp_datagram(1, 2, Bytes{1, 2, 3}));
  fill_transport_checksum(udp);
  EXPECT_TRUE(ipv4_checksums_ok(udp));
  for (const size_t at : {size_t(1), size_t(15), size_t(tcp.size() - 1)}) {
    SCOPED_TRACE(at);
    auto broken = tcp;
    broken[at] ^= 0x40;
    EXPECT_FALSE(ipv4_checksums_ok(broken));
  }
  EXPECT_FALSE(ipv4_checksums_ok(ipv4_packet({}, udp_datagram(1, 2))));  // no header checksum asked
}

}  // namespace
}  // namespace tessarin::test
