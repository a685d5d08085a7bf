// The packet parser: addresses, protocol and ports from IPv4 and IPv6
// packets, and what it gives for packets it cannot read whole.
#include <gtest/gtest.h>

#include "acl/packet_info.h"
#include "packets.h"

namespace tessarin::acl {
namespace {

using testing::make_packet;
using testing::PacketShape;

// Where a packet stands among its datagram's fragments.
enum class Frag { whole, first, later };

struct ParseCase {
  std::string name;
  PacketShape shape;
  Protocol protocol;
  bool has_ports;
  Frag frag = Frag::whole;
  bool transport_reached = true;
};

class ParseTable : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTable, ProtocolAndPorts) {
  const auto& c = GetParam();
  const auto pkt = make_packet(c.shape);
  auto info = parse_ip_packet(pkt);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->protocol, c.protocol);
  EXPECT_EQ(info->src_ip, boost::asio::ip::make_address(c.shape.src));
  EXPECT_EQ(info->dst_ip, boost::asio::ip::make_address(c.shape.dst));
  EXPECT_EQ(info->packet_size, pkt.size());
  if (c.has_ports) {
    EXPECT_EQ(info->src_port, c.shape.src_port);
    EXPECT_EQ(info->dst_port, c.shape.dst_port);
  } else {
    EXPECT_FALSE(info->src_port);
    EXPECT_FALSE(info->dst_port);
  }
  EXPECT_EQ(info->transport_reached, c.transport_reached);
  if (c.frag == Frag::whole) {
    EXPECT_FALSE(info->fragment);
  } else {
    ASSERT_TRUE(info->fragment);
    EXPECT_EQ(info->fragment->first, c.frag == Frag::first);
    EXPECT_EQ(info->fragment->id, c.shape.fragment_id);
  }
}

const std::string kV6a = "fd00::1";
const std::string kV6b = "fd00::2";

INSTANTIATE_TEST_SUITE_P(
    Packets, ParseTable,
    ::testing::Values(
        ParseCase{"v4_tcp", {}, Protocol::Tcp, true},
        ParseCase{"v4_udp", {.protocol = 17, .transport_len = 8}, Protocol::Udp, true},
        ParseCase{"v4_icmp", {.protocol = 1, .transport_len = 8}, Protocol::Icmp, false},
        ParseCase{"v4_unknown_protocol_is_not_tcp", {.protocol = 47}, Protocol::Unspecified, false},
        // A later fragment's bytes are payload, not a TCP header.
        ParseCase{"v4_later_fragment", {.v4_fragment_offset = 185, .fragment_id = 7}, Protocol::Tcp, false,
                  Frag::later},
        ParseCase{"v4_last_fragment", {.v4_fragment_offset = 1, .more_fragments = false, .fragment_id = 7},
                  Protocol::Tcp, false, Frag::later},
        // The ports are the transport header's first four bytes: any first
        // fragment that holds them gives them.
        ParseCase{"v4_first_fragment_8_bytes_of_tcp",
                  {.transport_len = 8, .more_fragments = true, .fragment_id = 7}, Protocol::Tcp, true, Frag::first},
        ParseCase{"v4_first_fragment_4_bytes_of_tcp",
                  {.transport_len = 4, .more_fragments = true, .fragment_id = 7}, Protocol::Tcp, true, Frag::first},
        ParseCase{"v4_first_fragment_2_bytes_of_tcp",
                  {.transport_len = 2, .more_fragments = true, .fragment_id = 7}, Protocol::Tcp, false, Frag::first},
        ParseCase{"v4_tcp_header_cut_short", {.transport_len = 12}, Protocol::Tcp, true},
        ParseCase{"v4_udp_header_cut_short", {.protocol = 17, .transport_len = 6}, Protocol::Udp, true},
        ParseCase{"v4_udp_without_ports", {.protocol = 17, .transport_len = 3}, Protocol::Udp, false},
        ParseCase{"v6_tcp", {.src = kV6a, .dst = kV6b}, Protocol::Tcp, true},
        ParseCase{"v6_icmpv6", {.src = kV6a, .dst = kV6b, .protocol = 58, .transport_len = 8}, Protocol::IcmPv6,
                  false},
        ParseCase{"v6_hop_by_hop_then_tcp",
                  {.src = kV6a, .dst = kV6b, .v6_extensions = {{0, 8}}}, Protocol::Tcp, true},
        ParseCase{"v6_routing_and_dest_options_then_udp",
                  {.src = kV6a, .dst = kV6b, .protocol = 17, .transport_len = 8, .v6_extensions = {{43, 24}, {60, 16}}},
                  Protocol::Udp, true},
        ParseCase{"v6_auth_header_then_tcp", {.src = kV6a, .dst = kV6b, .v6_extensions = {{51, 16}}}, Protocol::Tcp,
                  true},
        // A fragment header with offset 0 and no more fragments stands for a whole packet.
        ParseCase{"v6_atomic_fragment_then_tcp", {.src = kV6a, .dst = kV6b, .v6_extensions = {{44, 8}}},
                  Protocol::Tcp, true},
        ParseCase{"v6_first_fragment_8_bytes_of_tcp",
                  {.src = kV6a, .dst = kV6b, .transport_len = 8, .more_fragments = true, .fragment_id = 0x01020304,
                   .v6_extensions = {{44, 8}}},
                  Protocol::Tcp, true, Frag::first},
        ParseCase{"v6_first_fragment_2_bytes_of_tcp",
                  {.src = kV6a, .dst = kV6b, .transport_len = 2, .more_fragments = true, .fragment_id = 9,
                   .v6_extensions = {{44, 8}}},
                  Protocol::Tcp, false, Frag::first},
        ParseCase{"v6_later_fragment",
                  {.src = kV6a, .dst = kV6b, .v6_fragment_offset = 100, .fragment_id = 0xfffffffe,
                   .v6_extensions = {{44, 8}}},
                  Protocol::Tcp, false, Frag::later},
        // The header chain goes on past the first fragment: the transport is not in it.
        ParseCase{"v6_first_fragment_with_chain_cut_short",
                  {.src = kV6a, .dst = kV6b, .protocol = 6, .transport_len = 0, .more_fragments = true,
                   .fragment_id = 9, .v6_extensions = {{44, 8}, {60, 4}}},
                  Protocol::Unspecified, false, Frag::first, false},
        ParseCase{"v6_esp_hides_the_transport", {.src = kV6a, .dst = kV6b, .v6_extensions = {{50, 8}}},
                  Protocol::Unspecified, false},
        ParseCase{"v6_unknown_protocol", {.src = kV6a, .dst = kV6b, .protocol = 132}, Protocol::Unspecified,
                  false}),
    [](const auto& info) { return info.param.name; });

TEST(ParseIpPacket, ExtensionChainRunningPastThePacketGivesNoTransport) {
  auto pkt = make_packet({.src = kV6a, .dst = kV6b, .v6_extensions = {{0, 8}}});
  pkt[40 + 1] = 200;  // the hop-by-hop header claims 1608 bytes
  auto info = parse_ip_packet(pkt);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->protocol, Protocol::Unspecified);
  EXPECT_FALSE(info->dst_port);
  EXPECT_FALSE(info->transport_reached);
}

TEST(ParseIpPacket, V4LengthsAreBoundedByTheBuffer) {
  // A header length beyond the packet, and a total length beyond the buffer.
  auto pkt = make_packet({});
  pkt[0] = 0x4f;
  auto bad_ihl = parse_ip_packet(pkt);
  ASSERT_TRUE(bad_ihl);
  EXPECT_EQ(bad_ihl->protocol, Protocol::Tcp);
  EXPECT_FALSE(bad_ihl->dst_port);
  EXPECT_FALSE(bad_ihl->transport_reached);

  pkt = make_packet({});
  pkt[2] = 0xff;
  pkt[3] = 0xff;
  auto long_total = parse_ip_packet(pkt);
  ASSERT_TRUE(long_total);
  EXPECT_EQ(long_total->dst_port, 80);
}

TEST(ParseIpPacket, NoReadableIpHeader) {
  const std::vector<std::vector<uint8_t>> cases = {
      {},
      std::vector<uint8_t>(19, 0x45),
      std::vector<uint8_t>(60, 0x00),  // version 0
      std::vector<uint8_t>(30, 0x60),  // IPv6 shorter than its header
  };
  for (const auto& c : cases) EXPECT_FALSE(parse_ip_packet(c)) << c.size();
}

}  // namespace
}  // namespace tessarin::acl
