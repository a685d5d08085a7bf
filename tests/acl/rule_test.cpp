// Rule conversion and matching: networks, port lists and ranges, protocols,
// groups, and rules whose lists hold nothing usable.
#include <gtest/gtest.h>

#include <functional>

#include <memory>

#include "acl/rule.h"

namespace tessarin::acl {
namespace {

namespace ip = boost::asio::ip;

TEST(ParseIpNet, Table) {
  struct Case {
    std::string text;
    bool ok;
    unsigned prefix;
  };
  const Case cases[] = {
      {"10.0.0.0/24", true, 24},  {"10.0.1.5", true, 32},      {"0.0.0.0/0", true, 0},
      {"fd00::/8", true, 8},      {"fd00::1", true, 128},      {"10.0.0.1/24", false, 0},  // host bits set
      {"10.0.0.0/33", false, 0},  {"fd00::/129", false, 0},    {"10.0.0.0/", false, 0},
      {"10.0.0.0/+8", false, 0},  {"not-an-ip", false, 0},     {"fe80::1%eth0", false, 0},
      {" 10.0.0.0/8", false, 0},  {"10.1.0.0/15", false, 0},   {"10.2.0.0/15", true, 15},
  };
  for (const auto& c : cases) {
    auto net = parse_ip_net(c.text);
    EXPECT_EQ(bool(net), c.ok) << c.text;
    if (net && c.ok) {
      EXPECT_EQ(net->prefix, c.prefix) << c.text;
    }
  }
}

TEST(IpNet, ContainsOnlyItsOwnFamily) {
  struct Case {
    std::string net, addr;
    bool in;
  };
  const Case cases[] = {
      {"10.0.0.0/24", "10.0.0.255", true}, {"10.0.0.0/24", "10.0.1.0", false}, {"0.0.0.0/0", "8.8.8.8", true},
      {"10.0.0.0/23", "10.0.1.7", true},   {"10.0.1.5", "10.0.1.5", true},     {"10.0.1.5", "10.0.1.6", false},
      {"0.0.0.0/0", "::1", false},         {"::/0", "10.0.0.1", false},        {"::/0", "fd00::1", true},
      {"fd00::/16", "fd00:1::2", true},    {"fd00::/16", "fd01::1", false},    {"::ffff:10.0.0.0/120", "10.0.0.1", false},
  };
  for (const auto& c : cases) {
    auto net = parse_ip_net(c.net);
    ASSERT_TRUE(net) << c.net;
    EXPECT_EQ(net->contains(ip::make_address(c.addr)), c.in) << c.net << " " << c.addr;
  }
}

TEST(ParsePortRange, Table) {
  struct Case {
    std::string text;
    std::optional<std::pair<uint16_t, uint16_t>> range;
  };
  const Case cases[] = {
      {"80", {{80, 80}}},          {" 80 ", {{80, 80}}},          {"+443", {{443, 443}}},
      {"1000-2000", {{1000, 2000}}}, {" 10 - 20 ", {{10, 20}}},   {"90-85", {{90, 85}}},
      {"0-65535", {{0, 65535}}},   {"65536", std::nullopt},       {"x", std::nullopt},
      {"1-2-3", std::nullopt},     {"-5", std::nullopt},          {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_port_range(c.text);
    ASSERT_EQ(bool(r), bool(c.range)) << c.text;
    if (r) {
      EXPECT_EQ(std::make_pair(r->low, r->high), *c.range) << c.text;
    }
  }
}

TEST(ParsePortList, NormalisesOrReportsTheFirstBadEntry) {
  auto ok = parse_port_list(std::vector<std::string>{"80", "+81", "1000-2000"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (std::vector<std::string>{"80", "81", "1000-2000"}));

  struct Case {
    std::vector<std::string> entries;
    std::string error;
  };
  const Case cases[] = {
      {{"80", "1-2-3"}, "Invalid port range format: 1-2-3"},
      {{"20-10"}, "Start port must be <= end port in range: 20-10"},
      {{"65536"}, "Invalid port number: 65536: number too large to fit in target type"},
      {{" 80"}, "Invalid port number:  80: invalid digit found in string"},
      {{"x-10"}, "Invalid start port in range: x-10"},
      {{"10-"}, "Invalid end port in range: 10-"},
  };
  for (const auto& c : cases) {
    auto r = parse_port_list(c.entries);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().full_text(), c.error);
  }
}

TEST(ProcessRule, KeepsTheEntriesThatParseAndMapsEnumerations) {
  pb::acl::Rule r;
  r.source_ips = {"10.0.0.1/24", "10.0.1.5"};
  r.ports = {" 80 ", "90-85", "x"};
  r.source_groups = {"ops", "ops", "dev"};
  r.action = 7;
  r.protocol = -1;
  const auto p = process_rule(r);
  ASSERT_EQ(p.source_cidrs.size(), 1u);
  EXPECT_EQ(p.source_cidrs[0].network, ip::make_address("10.0.1.5"));
  EXPECT_EQ(p.source_cidrs[0].prefix, 32);
  ASSERT_EQ(p.destination_port_ranges.size(), 2u);
  EXPECT_EQ(p.destination_port_ranges[1].low, 90);
  EXPECT_EQ(p.destination_port_ranges[1].high, 85);
  EXPECT_EQ(p.source_groups.size(), 2u);
  EXPECT_EQ(p.action, Action::Noop);
  EXPECT_EQ(p.protocol, Protocol::Unspecified);
  EXPECT_FALSE(p.unmatchable);
}

// A rule whose list holds an entry that cannot be taken would match less
// than it says (a Drop rule then lets through what it names): the whole
// configuration is refused, naming the entry.
TEST(CheckRules, RefusesEveryEntryThatCannotBeTaken) {
  struct Case {
    std::string name;
    std::function<void(pb::acl::Rule&)> fill;
    std::optional<std::string> error;  // a part of the text; none: accepted
  };
  const Case cases[] = {
      {"networks_hosts_and_ports", [](auto& r) {
         r.source_ips = {"10.0.0.0/24", "10.0.0.2", "fd00::/8", ""};
         r.destination_ips = {"0.0.0.0/0", "::/0"};
         r.ports = {"80", " 443 ", "+22", "1000-2000", "7-7"};
         r.source_ports = {"0-65535"};
       }, std::nullopt},
      {"host_bits_set", [](auto& r) { r.source_ips = {"10.0.0.2/24"}; },
       "source_ips entry \"10.0.0.2/24\" is refused: host bits are set beyond the prefix (the network is "
       "10.0.0.0/24)"},
      {"host_bits_set_v6", [](auto& r) { r.destination_ips = {"fd00::1/64"}; }, "(the network is fd00::/64)"},
      {"one_bad_among_good", [](auto& r) { r.destination_ips = {"10.0.0.0/24", "10.0.0.300"}; },
       "destination_ips entry \"10.0.0.300\" is refused: not an IP address or network"},
      {"prefix_too_long", [](auto& r) { r.source_ips = {"10.0.0.0/33"}; }, "\"10.0.0.0/33\""},
      {"scope_id", [](auto& r) { r.source_ips = {"fe80::1%eth0"}; }, "\"fe80::1%eth0\""},
      {"port_name", [](auto& r) { r.ports = {"http"}; }, "ports entry \"http\" is refused: not a port or port range"},
      {"port_too_large", [](auto& r) { r.source_ports = {"65536"}; }, "source_ports entry \"65536\""},
      {"reversed_range", [](auto& r) { r.ports = {"90-85"}; },
       "ports entry \"90-85\" is refused: the range starts above its end"},
      {"disabled_rule_too", [](auto& r) {
         r.enabled = false;
         r.ports = {"x"};
       }, "ports entry \"x\""},
  };
  for (const auto& c : cases) {
    pb::acl::Rule r;
    r.name = "r1";
    r.enabled = true;
    c.fill(r);
    pb::acl::Chain chain;
    chain.name = "c1";
    chain.rules = {r};
    pb::acl::Acl acl;
    acl.acl_v1.emplace();
    acl.acl_v1->chains = {chain};
    const auto res = check_rules(acl);
    if (!c.error) {
      EXPECT_TRUE(res) << c.name << ": " << res.error().full_text();
      continue;
    }
    ASSERT_FALSE(res) << c.name;
    EXPECT_NE(res.error().text().find(*c.error), std::string::npos) << c.name << ": " << res.error().text();
    EXPECT_NE(res.error().text().find("ACL rule `r1` of chain `c1`"), std::string::npos) << res.error().text();
  }
  EXPECT_TRUE(check_rules(pb::acl::Acl{}));
}

GroupList groups(std::vector<std::string> names) {
  return std::make_shared<const std::vector<std::string>>(std::move(names));
}

AclPacketInfo packet(Protocol proto, std::string src, std::string dst, std::optional<uint16_t> sport,
                     std::optional<uint16_t> dport, GroupList src_groups = no_groups(),
                     GroupList dst_groups = no_groups()) {
  AclPacketInfo info;
  info.protocol = proto;
  info.src_ip = ip::make_address(src);
  info.dst_ip = ip::make_address(dst);
  info.src_port = sport;
  info.dst_port = dport;
  info.src_groups = std::move(src_groups);
  info.dst_groups = std::move(dst_groups);
  return info;
}

struct MatchCase {
  std::string name;
  pb::acl::Rule rule;
  AclPacketInfo info;
  bool matches;
};

pb::acl::Rule rule(Protocol proto) {
  pb::acl::Rule r;
  r.name = "r";
  r.enabled = true;
  r.protocol = static_cast<int32_t>(proto);
  r.action = static_cast<int32_t>(Action::Allow);
  return r;
}
template <class F>
pb::acl::Rule with(pb::acl::Rule r, F f) {
  f(r);
  return r;
}

TEST(RuleMatches, Table) {
  const auto tcp80 = packet(Protocol::Tcp, "10.0.0.1", "10.0.0.2", 40000, 80);
  const auto icmp = packet(Protocol::Icmp, "10.0.0.1", "10.0.0.2", std::nullopt, std::nullopt);
  const auto v6 = packet(Protocol::Tcp, "fd00::1", "fd00::2", 40000, 80);
  const auto gre = packet(Protocol::Unspecified, "10.0.0.1", "10.0.0.2", std::nullopt, std::nullopt);
  const auto port0 = packet(Protocol::Tcp, "10.0.0.1", "10.0.0.2", 0, 0);
  const auto tcp_no_ports = packet(Protocol::Tcp, "10.0.0.1", "10.0.0.2", std::nullopt, std::nullopt);
  const auto udp_no_ports = packet(Protocol::Udp, "10.0.0.1", "10.0.0.2", std::nullopt, std::nullopt);
  const auto grouped = packet(Protocol::Tcp, "10.0.0.1", "10.0.0.2", 40000, 80, groups({"dev", "ops"}),
                              groups({"db"}));
  auto ports = [](std::vector<std::string> p) { return [p](pb::acl::Rule& r) { r.ports = p; }; };
  auto sports = [](std::vector<std::string> p) { return [p](pb::acl::Rule& r) { r.source_ports = p; }; };
  auto srcs = [](std::vector<std::string> p) { return [p](pb::acl::Rule& r) { r.source_ips = p; }; };
  auto dsts = [](std::vector<std::string> p) { return [p](pb::acl::Rule& r) { r.destination_ips = p; }; };
  auto sgroups = [](std::vector<std::string> p) { return [p](pb::acl::Rule& r) { r.source_groups = p; }; };
  auto dgroups = [](std::vector<std::string> p) { return [p](pb::acl::Rule& r) { r.destination_groups = p; }; };

  const MatchCase cases[] = {
      {"any_matches_tcp", rule(Protocol::Any), tcp80, true},
      {"tcp_rule_skips_udp", rule(Protocol::Tcp), packet(Protocol::Udp, "10.0.0.1", "10.0.0.2", 1, 80), false},
      {"unspecified_rule_matches_only_unknown_protocols", rule(Protocol::Unspecified), tcp80, false},
      {"unspecified_rule_matches_gre", rule(Protocol::Unspecified), gre, true},
      {"tcp_rule_does_not_take_gre", rule(Protocol::Tcp), gre, false},
      {"port_in_list", with(rule(Protocol::Tcp), ports({"22", "80"})), tcp80, true},
      {"port_not_in_list", with(rule(Protocol::Tcp), ports({"22", "443"})), tcp80, false},
      {"port_in_range", with(rule(Protocol::Tcp), ports({"70-90"})), tcp80, true},
      {"range_ends_included", with(rule(Protocol::Tcp), ports({"80-80"})), tcp80, true},
      {"reversed_range_matches_nothing", with(rule(Protocol::Tcp), ports({"90-70"})), tcp80, false},
      {"port_zero_is_tested", with(rule(Protocol::Tcp), ports({"80"})), port0, false},
      {"icmp_skips_port_test", with(rule(Protocol::Any), ports({"80"})), icmp, true},
      // TCP and UDP always carry ports: when they cannot be read, a port
      // condition cannot hold.
      {"tcp_without_ports_fails_port_test", with(rule(Protocol::Tcp), ports({"0-65535"})), tcp_no_ports, false},
      {"udp_without_ports_fails_source_port_test", with(rule(Protocol::Any), sports({"0-65535"})), udp_no_ports,
       false},
      {"tcp_without_ports_matches_a_rule_without_ports", rule(Protocol::Tcp), tcp_no_ports, true},
      {"source_port_list", with(rule(Protocol::Tcp), sports({"40000-40010"})), tcp80, true},
      {"source_port_miss", with(rule(Protocol::Tcp), sports({"1-1024"})), tcp80, false},
      {"source_cidr", with(rule(Protocol::Any), srcs({"10.0.0.0/24"})), tcp80, true},
      {"source_cidr_miss", with(rule(Protocol::Any), srcs({"10.0.1.0/24"})), tcp80, false},
      {"destination_host", with(rule(Protocol::Any), dsts({"10.0.0.2"})), tcp80, true},
      {"v4_cidr_never_takes_v6", with(rule(Protocol::Any), dsts({"0.0.0.0/0"})), v6, false},
      {"v6_cidr", with(rule(Protocol::Any), dsts({"fd00::/64"})), v6, true},
      {"v6_cidr_never_takes_v4", with(rule(Protocol::Any), srcs({"::/0"})), tcp80, false},
      {"source_group", with(rule(Protocol::Any), sgroups({"ops"})), grouped, true},
      {"source_group_miss", with(rule(Protocol::Any), sgroups({"admin"})), grouped, false},
      {"destination_group", with(rule(Protocol::Any), dgroups({"db", "web"})), grouped, true},
      {"destination_group_without_groups", with(rule(Protocol::Any), dgroups({"db"})), tcp80, false},
      // Configured with entries of which none parses: never a match-all.
      {"all_bad_source_ips_match_nothing", with(rule(Protocol::Any), srcs({"10.0.0.1/24", "bogus"})), tcp80, false},
      {"all_bad_destination_ips_match_nothing", with(rule(Protocol::Any), dsts({"300.0.0.1"})), tcp80, false},
      {"all_bad_ports_match_nothing", with(rule(Protocol::Any), ports({"http"})), tcp80, false},
      {"all_bad_ports_match_nothing_without_ports", with(rule(Protocol::Any), ports({"http"})), icmp, false},
      {"all_bad_source_ports_match_nothing", with(rule(Protocol::Any), sports({"65536"})), tcp80, false},
      {"one_good_entry_is_enough", with(rule(Protocol::Any), ports({"http", "80"})), tcp80, true},
      {"blank_entries_say_nothing", with(rule(Protocol::Any), ports({"", " "})), tcp80, true},
  };
  for (const auto& c : cases) EXPECT_EQ(rule_matches(process_rule(c.rule), c.info), c.matches) << c.name;
}

}  // namespace
}  // namespace tessarin::acl
