#include "nic/broadcast_packet.h"

#include <gtest/gtest.h>

#include <net/if.h>

#include "packet_builder.h"

namespace tessarin::nic {
namespace {

namespace ip = boost::asio::ip;
using test::UdpShape;

IfAddr v4(std::string name, const char* addr, const char* mask, unsigned flags = 0) {
  return IfAddr{std::move(name), flags, ip::make_address(addr), ip::make_address(mask), std::nullopt};
}

TEST(PhysicalInterfaces, KeepsOnlyUsableAddressesOnce) {
  const std::vector<IfAddr> list = {
      v4("lo", "127.0.0.1", "255.0.0.0", IFF_LOOPBACK),
      v4("eth0", "192.168.1.10", "255.255.255.0"),
      v4("eth0b", "192.168.1.10", "255.255.255.0"),   // same address and mask: one entry
      v4("eth1", "192.168.1.11", "255.255.255.0"),    // same subnet, other address: kept
      v4("p2p", "10.1.1.1", "255.255.255.254"),       // /31
      v4("host", "10.1.1.2", "255.255.255.255"),      // /32
      v4("odd", "10.2.0.1", "255.0.255.0"),           // non-contiguous
      v4("tun0", "10.0.5.20", "255.255.0.0"),         // the adapter itself
      v4("virt", "10.0.5.20", "255.255.0.0"),         // the virtual address elsewhere
      v4("mc", "224.0.0.5", "255.255.255.0"),         // special
      IfAddr{"v6", 0, ip::make_address("2001:db8::1"), ip::make_address("ffff:ffff::"), std::nullopt},
      IfAddr{"nomask", 0, ip::make_address("10.3.0.1"), std::nullopt, std::nullopt},
  };
  auto got = select_physical_interfaces(list, ip::make_address_v4("10.0.5.20"), "tun0");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].addr.to_string(), "192.168.1.10");
  EXPECT_EQ(got[0].directed_broadcast.to_string(), "192.168.1.255");
  EXPECT_EQ(got[0].name, "eth0");
  EXPECT_EQ(got[1].addr.to_string(), "192.168.1.11");
}

struct RewriteCase {
  const char* name;
  UdpShape shape;
  unsigned virtual_prefix;
  const char* want_dst;  // nullptr: dropped
};

class Rewrite : public ::testing::TestWithParam<RewriteCase> {};

TEST_P(Rewrite, DecidesAndRewritesWithValidChecksums) {
  const auto& c = GetParam();
  const std::vector<PhysicalInterface> phys = {
      {"eth0", ip::make_address_v4("192.168.1.10"), ip::make_address_v4("192.168.1.255")}};
  const ip::network_v4 virt(ip::make_address_v4("10.0.5.20"), static_cast<unsigned short>(c.virtual_prefix));
  auto captured = test::udp_packet(c.shape);
  auto rw = check_broadcast_packet(captured, phys, virt);
  if (c.want_dst == nullptr) {
    EXPECT_FALSE(rw.has_value());
    return;
  }
  ASSERT_TRUE(rw.has_value());
  EXPECT_EQ(rw->dst.to_string(), c.want_dst);
  std::vector<uint8_t> out(captured.begin(), captured.begin() + static_cast<long>(rw->length));
  rewrite_broadcast_packet(out, virt.address(), rw->dst);
  EXPECT_EQ(out.size() + c.shape.trailing, captured.size());  // trailing bytes are not forwarded
  EXPECT_EQ(ip::address_v4({out[12], out[13], out[14], out[15]}).to_string(), "10.0.5.20");
  EXPECT_EQ(ip::address_v4({out[16], out[17], out[18], out[19]}).to_string(), c.want_dst);
  EXPECT_TRUE(test::checksums_valid(out));
  // Payload and IP options survive unchanged.
  const long hl = static_cast<long>(c.shape.ihl * 4);
  EXPECT_TRUE(std::equal(out.begin() + 20, out.begin() + hl, captured.begin() + 20));
  EXPECT_TRUE(std::equal(c.shape.payload.begin(), c.shape.payload.end(), out.end() - static_cast<long>(c.shape.payload.size())));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Rewrite,
    ::testing::Values(
        RewriteCase{"directed_to_virtual_broadcast", {"192.168.1.10", "192.168.1.255"}, 16, "10.0.255.255"},
        RewriteCase{"limited_kept", {"192.168.1.10", "255.255.255.255"}, 16, "255.255.255.255"},
        RewriteCase{"multicast_kept", {"192.168.1.10", "239.255.255.250"}, 16, "239.255.255.250"},
        RewriteCase{"prefix32_gives_own_address", {"192.168.1.10", "192.168.1.255"}, 32, "10.0.5.20"},
        RewriteCase{"prefix0_gives_limited", {"192.168.1.10", "192.168.1.255"}, 0, "255.255.255.255"},
        RewriteCase{"options_and_trailing_bytes",
                    {"192.168.1.10", "192.168.1.255", {1, 2, 3}, 6, 0, 17, 5},
                    24,
                    "10.0.5.255"},
        // An empty payload whose sum comes out as zero is sent as 0xFFFF.
        RewriteCase{"empty_payload", {"192.168.1.10", "255.255.255.255", {}}, 16, "255.255.255.255"},
        RewriteCase{"unicast_ignored", {"192.168.1.10", "192.168.1.7"}, 16, nullptr},
        RewriteCase{"foreign_source", {"192.168.1.99", "192.168.1.255"}, 16, nullptr},
        RewriteCase{"virtual_source", {"10.0.5.20", "255.255.255.255"}, 16, nullptr},
        RewriteCase{"more_fragments", {"192.168.1.10", "192.168.1.255", {1}, 5, 0x2000}, 16, nullptr},
        RewriteCase{"fragment_offset", {"192.168.1.10", "192.168.1.255", {1}, 5, 0x0001}, 16, nullptr},
        RewriteCase{"not_udp", {"192.168.1.10", "192.168.1.255", {1}, 5, 0, 6}, 16, nullptr},
        RewriteCase{"udp_length_disagrees", {"192.168.1.10", "192.168.1.255", {1, 2}, 5, 0, 17, 0, -1}, 16,
                    nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Rewrite, ShortOrTruncatedCapturesAreIgnored) {
  const std::vector<PhysicalInterface> phys = {
      {"eth0", ip::make_address_v4("192.168.1.10"), ip::make_address_v4("192.168.1.255")}};
  const ip::network_v4 virt(ip::make_address_v4("10.0.5.20"), 16);
  auto full = test::udp_packet({"192.168.1.10", "255.255.255.255", {}});
  ASSERT_EQ(full.size(), 28u);
  for (size_t n = 0; n < full.size(); ++n) {
    std::span<const uint8_t> cut(full.data(), n);
    EXPECT_FALSE(check_broadcast_packet(cut, phys, virt)) << n;
    EXPECT_FALSE(describe_udp_packet(cut)) << n;
  }
  EXPECT_TRUE(check_broadcast_packet(full, phys, virt));
}

TEST(Rewrite, DescribeReadsFragmentsButNotBrokenLengths) {
  auto frag = test::udp_packet({"192.168.1.10", "192.168.1.255", {1, 2, 3}, 5, 0x2000});
  auto s = describe_udp_packet(frag);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->ip_len, 31);
  EXPECT_EQ(s->udp_len, 11);
  EXPECT_EQ(s->payload_len, 3);
  EXPECT_EQ(s->src_port, 5000);
  EXPECT_EQ(s->dst_port, 6000);
  EXPECT_FALSE(describe_udp_packet(test::udp_packet({"1.2.3.4", "5.6.7.8", {1}, 5, 0, 17, 0, 1})));
}

}  // namespace
}  // namespace tessarin::nic
