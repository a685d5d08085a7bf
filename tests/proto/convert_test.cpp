#include <gtest/gtest.h>

#include "proto/convert.h"
#include "test_util.h"

namespace tessarin::proto::test {
namespace {

using namespace pb::common;
namespace ip = boost::asio::ip;

TEST(Convert, AddressesKeepByteOrder) {
  auto v4 = ipv4_addr_to_pb(ip::make_address_v4("192.0.2.1"));
  EXPECT_EQ(v4.addr, 0xC0000201u);
  EXPECT_EQ(ipv4_addr_from_pb(v4).to_string(), "192.0.2.1");
  auto v6 = ipv6_addr_to_pb(ip::make_address_v6("2001:db8::1"));
  EXPECT_EQ(v6, (Ipv6Addr{0x20010db8, 0, 0, 1}));
  EXPECT_EQ(ipv6_addr_from_pb(v6).to_string(), "2001:db8::1");
  boost::uuids::uuid u{{0x12, 0x34, 0x56, 0x78, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}};
  auto pu = uuid_to_pb(u);
  EXPECT_EQ(pu.part1, 0x12345678u);
  EXPECT_EQ(uuid_from_pb(pu), u);
  EXPECT_EQ(pu.debug_text(), "12345678-0102-0304-0506-0708090a0b0c");
  auto none = ip_addr_from_pb(IpAddr{});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "IpAddr is None");
}

TEST(Convert, NetworksAndSockets) {
  Ipv4Inet n{Ipv4Addr{0xC0000207}, 24};
  EXPECT_TRUE(ipv4_inet_from_pb(n));
  EXPECT_FALSE(ipv4_cidr_from_pb(n));
  n.network_length = 32;
  EXPECT_TRUE(ipv4_cidr_from_pb(n));
  n.network_length = 33;
  EXPECT_FALSE(ipv4_inet_from_pb(n));
  EXPECT_EQ(ipv4_inet_from_pb(Ipv4Inet{})->to_string(), "0.0.0.0/0");
  EXPECT_TRUE(ipv6_inet_from_pb(Ipv6Inet{std::nullopt, 128}));
  EXPECT_FALSE(ipv6_inet_from_pb(Ipv6Inet{std::nullopt, 129}));

  SocketAddr s;
  s.port = 443;
  EXPECT_EQ(socket_addr_from_pb(s), SocketAddress(ip::address_v4(), 0));
  s.ip.emplace<SocketAddr::kIpv4>(Ipv4Addr{0xC0000201});
  s.port = 65536 + 80;
  EXPECT_EQ(socket_addr_from_pb(s).port(), 80);
  ip::address_v6 scoped = ip::make_address_v6("2001:db8::1");
  scoped.scope_id(3);
  auto back = socket_addr_from_pb(socket_addr_to_pb(SocketAddress(scoped, 443)));
  EXPECT_EQ(back.address().to_v6().scope_id(), 0u);
  EXPECT_EQ(back.port(), 443);
}

// Patches and peers carry any 32-bit length: the edges must neither shift out
// of range nor wrap into a valid network.
TEST(Convert, PrefixLengthEdges) {
  struct Case {
    std::uint32_t addr, length;
    bool inet, cidr;
  } cases[] = {
      {0, 0, true, true},                   // 0.0.0.0/0: every bit is a host bit
      {0x0a000000, 0, true, false},         // host bits set under /0
      {0xffffffff, 32, true, true},         // /32 has no host bits
      {0x0a000000, 8, true, true},
      {0x0a000001, 31, true, false},
      {0, 33, false, false},
      {0, 200, false, false},
      {0, 0xffffffff, false, false},        // low 8 bits: 255
      {0x0a000000, 256 + 8, true, true},    // low 8 bits: 8
  };
  for (const auto& c : cases) {
    Ipv4Inet n{Ipv4Addr{c.addr}, c.length};
    EXPECT_EQ(ipv4_inet_from_pb(n).has_value(), c.inet) << c.addr << "/" << c.length;
    EXPECT_EQ(ipv4_cidr_from_pb(n).has_value(), c.cidr) << c.addr << "/" << c.length;
  }
  EXPECT_TRUE(ipv6_inet_from_pb(Ipv6Inet{std::nullopt, 0}));
  EXPECT_FALSE(ipv6_inet_from_pb(Ipv6Inet{std::nullopt, 0xffffffff}));
}

TEST(Convert, Urls) {
  auto bad = url_from_pb(pb::common::Url{"192.0.2.1:443"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "failed to parse url");
  EXPECT_FALSE(url_from_pb(pb::common::Url{}));
  auto good = url_from_pb(pb::common::Url{"tcp://192.0.2.1:443"});
  ASSERT_TRUE(good);
  EXPECT_EQ(url_to_pb(*good).url, good->str());
}

}  // namespace
}  // namespace tessarin::proto::test
