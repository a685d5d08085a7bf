// The proxied-network set: configuration order wins over prefix length, a
// mapped network translates to its real one (and the real one itself is not
// matched), and a new configuration replaces the old one whole.
#include <gtest/gtest.h>

#include "gateway/cidr_set.h"

namespace tessarin::gateway {
namespace {

namespace ip = boost::asio::ip;

config::ProxyNetworkConfig net(const char* cidr, const char* mapped = nullptr) {
  config::ProxyNetworkConfig c;
  c.cidr = ip::make_network_v4(cidr);
  if (mapped) c.mapped_cidr = ip::make_network_v4(mapped);
  return c;
}

TEST(CidrSet, MatchesAndTranslates) {
  struct Case {
    const char* name;
    std::vector<config::ProxyNetworkConfig> nets;
    const char* dst;
    const char* real;  // nullptr: not matched
    const char* network;
  };
  const Case cases[] = {
      {"empty matches nothing", {}, "10.1.2.3", nullptr, nullptr},
      {"list order, not longest prefix", {net("10.0.0.0/8"), net("10.1.0.0/16")}, "10.1.2.3", "10.1.2.3",
       "10.0.0.0/8"},
      {"a /0 holds everything", {net("0.0.0.0/0")}, "8.8.8.8", "8.8.8.8", "0.0.0.0/0"},
      {"a /32 holds itself", {net("192.168.1.7/32")}, "192.168.1.7", "192.168.1.7", "192.168.1.7/32"},
      {"a /32 holds nothing else", {net("192.168.1.7/32")}, "192.168.1.8", nullptr, nullptr},
      {"mapped to real", {net("192.168.1.0/24", "10.1.2.0/24")}, "10.1.2.7", "192.168.1.7", "192.168.1.0/24"},
      {"real network of a mapped one is not proxied", {net("192.168.1.0/24", "10.1.2.0/24")}, "192.168.1.7",
       nullptr, nullptr},
      {"mapped equal to real", {net("192.168.1.0/24", "192.168.1.0/24")}, "192.168.1.9", "192.168.1.9",
       "192.168.1.0/24"},
  };
  for (const auto& c : cases) {
    CidrSet set;
    set.apply(c.nets);
    EXPECT_EQ(set.is_empty(), c.nets.empty()) << c.name;
    const auto m = set.match(ip::make_address_v4(c.dst));
    ASSERT_EQ(m.has_value(), c.real != nullptr) << c.name;
    if (!m) continue;
    EXPECT_EQ(m->real.to_string(), c.real) << c.name;
    EXPECT_EQ(m->network.to_string(), c.network) << c.name;
  }
}

TEST(CidrSet, NewConfigurationReplacesTheOld) {
  CidrSet set;
  set.apply({net("192.168.1.0/24", "10.1.2.0/24")});
  ASSERT_TRUE(set.match(ip::make_address_v4("10.1.2.7")));
  set.apply({net("192.168.1.0/24", "10.9.0.0/24")});
  EXPECT_FALSE(set.match(ip::make_address_v4("10.1.2.7")));
  EXPECT_EQ(set.match(ip::make_address_v4("10.9.0.7"))->real.to_string(), "192.168.1.7");
  set.apply({});
  EXPECT_TRUE(set.is_empty());
  EXPECT_FALSE(set.match(ip::make_address_v4("10.9.0.7")));
}

}  // namespace
}  // namespace tessarin::gateway
