#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/firewall.h"

namespace tessarin::platform {
namespace {

using json = nlohmann::json;

// What `nft -j list ruleset` prints for a host with a drop-policy inet input
// chain, an iptables-style ip table, a NAT chain, a bridge chain, and one
// rule an earlier run left for tun0 (and one for another adapter).
constexpr const char* kListing = R"({"nftables": [
  {"metainfo": {"version": "1.0.6", "json_schema_version": 1}},
  {"table": {"family": "inet", "name": "filter", "handle": 1}},
  {"chain": {"family": "inet", "table": "filter", "name": "input", "handle": 1, "type": "filter",
             "hook": "input", "prio": 0, "policy": "drop"}},
  {"chain": {"family": "inet", "table": "filter", "name": "forward", "handle": 2, "type": "filter",
             "hook": "forward", "prio": 0, "policy": "drop"}},
  {"chain": {"family": "ip", "table": "filter", "name": "OUTPUT", "handle": 3, "type": "filter",
             "hook": "output", "prio": 0, "policy": "accept"}},
  {"chain": {"family": "ip", "table": "filter", "name": "ufw-user-input", "handle": 4}},
  {"chain": {"family": "ip", "table": "nat", "name": "POSTROUTING", "handle": 5, "type": "nat",
             "hook": "postrouting", "prio": 100, "policy": "accept"}},
  {"chain": {"family": "bridge", "table": "br", "name": "input", "handle": 6, "type": "filter",
             "hook": "input", "prio": 0, "policy": "drop"}},
  {"rule": {"family": "inet", "table": "filter", "chain": "input", "handle": 7,
            "comment": "tessarin adapter tun0", "expr": []}},
  {"rule": {"family": "inet", "table": "filter", "chain": "input", "handle": 8,
            "comment": "tessarin adapter tun1", "expr": []}},
  {"rule": {"family": "inet", "table": "filter", "chain": "input", "handle": 9, "expr": []}}
]})";

TEST(FirewallRules, FindsTheFilterChainsAndOnlyThisAdaptersOldRules) {
  auto view = parse_nft_ruleset(kListing, "tun0");
  ASSERT_TRUE(view) << view.error().full_text();
  EXPECT_EQ(view->filter_chains, (std::vector<NftChainRef>{{"inet", "filter", "input", "input", 0},
                                                           {"inet", "filter", "forward", "forward", 0},
                                                           {"ip", "filter", "OUTPUT", "output", 0}}));
  EXPECT_EQ(view->own_rules, (std::vector<NftChainRef>{{"inet", "filter", "input", "", 7}}));
  for (const char* bad : {"", "[]", "{\"nftables\": 3}", "not json"}) {
    EXPECT_FALSE(parse_nft_ruleset(bad, "tun0")) << bad;
  }
}

TEST(FirewallRules, AdmitBatchReplacesOldRulesWithOneAcceptPerChain) {
  auto view = parse_nft_ruleset(kListing, "tun0");
  ASSERT_TRUE(view);
  auto batch = firewall_admit_batch("tun0", *view);
  ASSERT_TRUE(batch) << batch.error().full_text();
  const json want = json::parse(R"({"nftables": [
    {"delete": {"rule": {"family": "inet", "table": "filter", "chain": "input", "handle": 7}}},
    {"insert": {"rule": {"family": "inet", "table": "filter", "chain": "input", "comment": "tessarin adapter tun0",
      "expr": [{"match": {"op": "==", "left": {"meta": {"key": "iifname"}}, "right": "tun0"}}, {"accept": null}]}}},
    {"insert": {"rule": {"family": "ip", "table": "filter", "chain": "OUTPUT", "comment": "tessarin adapter tun0",
      "expr": [{"match": {"op": "==", "left": {"meta": {"key": "oifname"}}, "right": "tun0"}}, {"accept": null}]}}}
  ]})");
  EXPECT_EQ(json::parse(*batch), want);
  EXPECT_EQ(json::parse(firewall_remove_batch(*view)), json::parse(R"({"nftables": [
    {"delete": {"rule": {"family": "inet", "table": "filter", "chain": "input", "handle": 7}}}]})"));
}

// Where the kernel forwards for the adapter, its forward chains admit both
// directions; otherwise they are left alone.
TEST(FirewallRules, ForwardChainsOnlyWhereTheSystemForwards) {
  auto view = parse_nft_ruleset(kListing, "tun0");
  ASSERT_TRUE(view);
  auto inserted_into = [&](FirewallScope scope) {
    std::vector<std::string> out;
    auto batch = firewall_admit_batch("tun0", *view, scope);
    EXPECT_TRUE(batch);
    for (const auto& c : json::parse(*batch)["nftables"]) {
      if (!c.contains("insert")) continue;
      const auto& r = c["insert"]["rule"];
      const auto& key = r["expr"][0]["match"]["left"]["meta"]["key"];
      out.push_back(r["chain"].get<std::string>() + " " + key.get<std::string>());
    }
    return out;
  };
  EXPECT_EQ(inserted_into({}), (std::vector<std::string>{"input iifname", "OUTPUT oifname"}));
  EXPECT_EQ(inserted_into({.forward = true}),
            (std::vector<std::string>{"input iifname", "forward iifname", "forward oifname", "OUTPUT oifname"}));
  EXPECT_EQ(chains_in_scope(*view, {}).size(), 2u);
  EXPECT_EQ(chains_in_scope(*view, {.forward = true}).size(), 3u);
}

// Names from the host's rule set are data in the batch, never syntax; an
// interface name that could not be one is refused outright.
TEST(FirewallRules, NamesCannotChangeTheCommand) {
  NftRuleSetView view;
  view.filter_chains.push_back({"inet", "t\"; flush ruleset; \"", "in put", "input", 0});
  auto batch = firewall_admit_batch("tun0", view);
  ASSERT_TRUE(batch);
  const auto cmds = json::parse(*batch)["nftables"];
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0]["insert"]["rule"]["table"], "t\"; flush ruleset; \"");
  EXPECT_EQ(cmds[0]["insert"]["rule"]["chain"], "in put");
  for (const char* bad : {"tun\"0", "a\nb", "x}y", "", "a b", "tun0;flush", "0123456789abcdef"}) {
    EXPECT_FALSE(firewall_admit_batch(bad, view)) << bad;
  }
}

}  // namespace
}  // namespace tessarin::platform
