#include <nlohmann/json.hpp>

#include "platform/firewall.h"
#include "platform/ip_prefix.h"

namespace tessarin::platform {
namespace {

using json = nlohmann::json;

bool filtered_family(const std::string& f) { return f == "ip" || f == "ip6" || f == "inet"; }

std::string text_field(const json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

json rule_key(const NftChainRef& r) {
  return json{{"family", r.family}, {"table", r.table}, {"chain", r.chain}};
}

}  // namespace

std::string firewall_rule_comment(const std::string& interface_name) {
  return "tessarin adapter " + interface_name;
}

Result<NftRuleSetView> parse_nft_ruleset(const std::string& text, const std::string& interface_name) {
  const json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object() || !doc.contains("nftables") || !doc["nftables"].is_array()) {
    return make_error("unexpected nft rule set listing");
  }
  const std::string comment = firewall_rule_comment(interface_name);
  NftRuleSetView view;
  for (const auto& item : doc["nftables"]) {
    if (!item.is_object()) continue;
    if (auto c = item.find("chain"); c != item.end() && c->is_object()) {
      NftChainRef ref{text_field(*c, "family"), text_field(*c, "table"), text_field(*c, "name"),
                      text_field(*c, "hook"), 0};
      if (!filtered_family(ref.family) || text_field(*c, "type") != "filter") continue;
      if (ref.hook != "input" && ref.hook != "output" && ref.hook != "forward") continue;
      view.filter_chains.push_back(std::move(ref));
    } else if (auto r = item.find("rule"); r != item.end() && r->is_object()) {
      if (text_field(*r, "comment") != comment) continue;
      auto h = r->find("handle");
      if (h == r->end() || !h->is_number_unsigned()) continue;
      view.own_rules.push_back(
          {text_field(*r, "family"), text_field(*r, "table"), text_field(*r, "chain"), {}, h->get<uint64_t>()});
    }
  }
  return view;
}

std::string firewall_remove_batch(const NftRuleSetView& view) {
  json cmds = json::array();
  for (const auto& r : view.own_rules) {
    json key = rule_key(r);
    key["handle"] = r.handle;
    cmds.push_back({{"delete", {{"rule", std::move(key)}}}});
  }
  return json{{"nftables", std::move(cmds)}}.dump();
}

std::vector<NftChainRef> chains_in_scope(const NftRuleSetView& view, FirewallScope scope) {
  std::vector<NftChainRef> out;
  for (const auto& c : view.filter_chains) {
    if (c.hook != "forward" || scope.forward) out.push_back(c);
  }
  return out;
}

Result<std::string> firewall_admit_batch(const std::string& interface_name, const NftRuleSetView& view,
                                         FirewallScope scope) {
  // JSON keeps any name from being read as syntax; the check keeps the rule
  // meaningful (a name the kernel would never give an interface matches nothing).
  if (!is_safe_interface_name(interface_name)) return make_error("invalid interface name for firewall rules");
  json doc = json::parse(firewall_remove_batch(view));
  auto& cmds = doc["nftables"];
  auto insert = [&](const NftChainRef& c, const char* dir) {
    json key = rule_key(c);
    key["comment"] = firewall_rule_comment(interface_name);
    key["expr"] = json::array(
        {{{"match", {{"op", "=="}, {"left", {{"meta", {{"key", dir}}}}}, {"right", interface_name}}}},
         {{"accept", nullptr}}});
    cmds.push_back({{"insert", {{"rule", std::move(key)}}}});
  };
  for (const auto& c : chains_in_scope(view, scope)) {
    if (c.hook != "output") insert(c, "iifname");
    if (c.hook != "input") insert(c, "oifname");
  }
  return doc.dump();
}

}  // namespace tessarin::platform
