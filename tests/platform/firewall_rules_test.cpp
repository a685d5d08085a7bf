#include <gtest/gtest.h>

#include "platform/firewall.h"

namespace tessarin::platform {
namespace {

namespace ip = boost::asio::ip;

TEST(FirewallScript, AdmitsOnlyTheGivenNetworksOnTheAdapter) {
  auto s = firewall_script({"tun0", {ip::make_network_v4("10.0.5.20/24"), ip::make_network_v4("192.168.7.0/24")}, {}});
  ASSERT_TRUE(s);
  EXPECT_EQ(*s,
            "table inet tessarin_74756e30\n"
            "delete table inet tessarin_74756e30\n"
            "table inet tessarin_74756e30 {\n"
            "  chain input {\n"
            "    type filter hook input priority 0; policy accept;\n"
            "    iifname \"tun0\" ip saddr { 10.0.5.0/24, 192.168.7.0/24 } accept\n"
            "    iifname \"tun0\" drop\n"
            "  }\n"
            "  chain forward {\n"
            "    type filter hook forward priority 0; policy accept;\n"
            "    iifname \"tun0\" ip saddr { 10.0.5.0/24, 192.168.7.0/24 } accept\n"
            "    iifname \"tun0\" drop\n"
            "  }\n"
            "}\n");
}

TEST(FirewallScript, AdmitsTheVirtualIpv6NetworkToo) {
  auto s = firewall_script({"tun0", {ip::make_network_v4("10.0.5.20/24")}, {ip::make_network_v6("fd00:1::5/64")}});
  ASSERT_TRUE(s);
  const std::string rules =
      "    iifname \"tun0\" ip saddr { 10.0.5.0/24 } accept\n"
      "    iifname \"tun0\" ip6 saddr { fd00:1::/64 } accept\n"
      "    iifname \"tun0\" drop\n";
  const auto input = s->find("chain input");
  const auto forward = s->find("chain forward");
  ASSERT_NE(input, std::string::npos);
  ASSERT_NE(forward, std::string::npos);
  EXPECT_NE(s->find(rules, input), std::string::npos) << *s;
  EXPECT_NE(s->find(rules, forward), std::string::npos) << *s;
}

TEST(FirewallScript, NamesThatCouldEscapeTheQuotesAreRefused) {
  for (const char* bad : {"tun\"0", "a\nb", "x}y", "", "a b"}) {
    EXPECT_FALSE(firewall_script({bad, {}, {}})) << bad;
  }
  // Table names stay identifiers whatever the interface name holds.
  EXPECT_EQ(firewall_table_name("a.b-c"), "tessarin_612e622d63");
}

}  // namespace
}  // namespace tessarin::platform
