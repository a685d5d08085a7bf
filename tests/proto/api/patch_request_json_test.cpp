// The JSON parameters of the patch call: the exact text of every bad value,
// and the order in which faults are found.
#include <fstream>
#include <iterator>

#include "proto/api_config/patch_request_json.h"
#include "util.h"

namespace tessarin::proto::api_test {
namespace {

using api_config::read_patch_config_request;

std::string read_text(std::string_view json) {
  auto r = read_patch_config_request(json);
  return r ? std::string("ok") : r.error().text();
}

// A request whose patch holds the six required lists, `list` given as
// `value` and the others empty, then `extra`.
std::string patch_with(std::string_view list, std::string_view value, std::string_view extra = "") {
  std::string s = R"({"patch":{)";
  for (std::string_view k : {"port_forwards", "proxy_networks", "routes", "exit_nodes", "mapped_listeners", "connectors"}) {
    if (s.back() != '{') s += ',';
    s += '"';
    s += k;
    s += "\":";
    s += k == list ? value : std::string_view("[]");
  }
  if (!extra.empty()) {
    s += ',';
    s += extra;
  }
  return s + "}}";
}

std::string patch(std::string_view extra) { return patch_with("", "", extra); }
std::string route(std::string_view cidr) { return patch_with("routes", R"([{"action":0,"cidr":)" + std::string(cidr) + "}]"); }
std::string action(std::string_view a) { return patch_with("routes", R"([{"action":)" + std::string(a) + "}]"); }
std::string exit_node(std::string_view node) {
  return patch_with("exit_nodes", R"([{"action":1,"node":)" + std::string(node) + "}]");
}
std::string forward_cfg(std::string_view cfg) {
  return patch_with("port_forwards", R"([{"action":0,"cfg":)" + std::string(cfg) + "}]");
}

TEST(PatchRequestJson, ReadsTheExampleRequestInBothForms) {
  const std::uint32_t a = 0x0a7e0000;  // 10.126.0.0
  const std::string keyed =
      R"({"patch": {"port_forwards": [], "proxy_networks": [], "routes": [{"action": 0, "cidr": {"address": {"addr": )" +
      std::to_string(a) +
      R"(}, "network_length": 24}}], "exit_nodes": [], "mapped_listeners": [], "connectors": []}, "instance": )"
      R"({"selector": {"InstanceSelector": {"name": "n"}}}})";
  const std::string array = R"([[null, null, null, [], null, [], [[0, [{"addr": )" + std::to_string(a) +
                            R"(}, 24]]], [], [], [], null, null, null, null], {"selector": {"InstanceSelector": )"
                            R"({"name": "n"}}}])";
  cfg::PatchConfigRequest want;
  want.patch.emplace().routes.push_back(
      cfg::RoutePatch{.action = 0, .cidr = cm::Ipv4Inet{cm::Ipv4Addr{a}, 24}});
  want.instance.emplace().selector.emplace<ins::InstanceIdentifier::kInstanceSelector>(
      ins::InstanceIdentifier::InstanceSelector{"n"});
  for (const auto& json : {keyed, array}) {
    auto r = read_patch_config_request(json);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, want);
  }
  auto empty = read_patch_config_request("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, cfg::PatchConfigRequest{});
  auto acl = read_patch_config_request(patch(
      R"("acl":{"acl":{"acl_v1":{"chains":[{"name":"c","rules":[["r"]]}]}},"tcp_whitelist":[],"udp_whitelist":[]})"));
  ASSERT_TRUE(acl) << acl.error().text();
  const auto& chain = acl->patch->acl->acl->acl_v1->chains.at(0);
  EXPECT_EQ(chain.name, "c");
  EXPECT_EQ(chain.default_action, 0);
  EXPECT_EQ(chain.rules.at(0).name, "r");
  EXPECT_TRUE(chain.rules.at(0).ports.empty());
}

TEST(PatchRequestJson, TextOfEveryBadValue) {
  struct Case {
    const char* what;
    std::string json;
    std::string want;
  } cases[] = {
      {"empty array", "[]", "invalid length 0, expected struct PatchConfigRequest with 2 elements"},
      {"one element", "[null]", "invalid length 1, expected struct PatchConfigRequest with 2 elements"},
      {"two nulls", "[null, null]", "ok"},
      {"three elements", "[null, null, 1]", "invalid length 3, expected fewer elements in array"},
      {"null request", "null", "invalid type: null, expected struct PatchConfigRequest"},
      {"number request", "-3", "invalid type: integer `-3`, expected struct PatchConfigRequest"},
      {"empty patch", R"({"patch":{}})", "ok"},  // what a patch leaves out stays
      {"lists only", patch(""), "ok"},
      {"routes missing", patch_with("routes", "[]").replace(patch_with("routes", "[]").find(R"("routes")"), 12, ""),
       "ok"},
      {"13-element patch", R"({"patch":[null,null,null,[],null,[],[],[],[],[],null,null,null]})", "ok"},
      {"faults in key order", patch(R"("hostname":5,"acl":true)"),
       "invalid type: boolean `true`, expected struct AclPatch"},
      {"key case", patch(R"("Hostname":{"any":[1,2]})"), "ok"},
      {"index key", patch(R"("0":5)"), "ok"},
      {"misspelt list", patch_with("routes", "[]").replace(patch_with("routes", "[]").find(R"("routes")"), 8,
                                                            R"("Routes")"),
       "ok"},
      {"float action", action("1.0"),
       "invalid type: floating point `1.0`, expected i32"},
      {"unnamed action", action("7"), "ok"},
      {"action past i32", action("2147483648"),
       "invalid value: integer `2147483648`, expected i32"},
      {"action below i32", action("-2147483649"),
       "invalid value: integer `-2147483649`, expected i32"},
      {"action as name", action(R"("Add")"),
       "invalid type: string \"Add\", expected i32"},
      {"negative length", route(R"({"network_length":-1})"), "invalid value: integer `-1`, expected u32"},
      {"length past u32", route(R"({"network_length":4294967296})"),
       "invalid value: integer `4294967296`, expected u32"},
      {"float length", route(R"({"network_length":24.0})"), "invalid type: floating point `24.0`, expected u32"},
      {"string length", route(R"({"network_length":"24"})"), "invalid type: string \"24\", expected u32"},
      {"length missing", route(R"({"address":null})"), "missing field `network_length`"},
      {"null route", patch_with("routes", "[null]"), "invalid type: null, expected struct RoutePatch"},
      {"null routes", patch_with("routes", "null"), "invalid type: null, expected a sequence"},
      {"action missing", patch_with("connectors", R"([{"url":{"url":"tcp://a:1"}}])"), "missing field `action`"},
      {"hostname number", patch(R"("hostname":5)"), "invalid type: integer `5`, expected a string"},
      {"flag string", patch(R"("disable_relay_data":"yes")"), "invalid type: string \"yes\", expected a boolean"},
      {"ipv4 node", exit_node(R"({"ip":{"Ipv4":{"addr":1}}})"), "ok"},
      {"null ip", exit_node(R"({"ip":null})"), "ok"},
      {"unit variant", exit_node(R"({"ip":"Ipv4"})"), "invalid type: unit variant, expected newtype variant"},
      {"variant case", exit_node(R"({"ip":"ipv4"})"), "unknown variant `ipv4`, expected `Ipv4` or `Ipv6`"},
      {"variant index", exit_node(R"({"ip":{"0":{"addr":1}}})"), "unknown variant `0`, expected `Ipv4` or `Ipv6`"},
      {"empty choice", exit_node(R"({"ip":{}})"), "invalid value: map, expected map with a single key"},
      {"two-key choice", exit_node(R"({"ip":{"Ipv4":{"addr":1},"Ipv6":{}}})"),
       "invalid value: map, expected map with a single key"},
      {"number choice", exit_node(R"({"ip":5})"), "invalid type: integer `5`, expected string or map"},
      {"ipv6 part4", exit_node(R"({"ip":{"Ipv6":{"part1":1,"part2":2,"part3":3}}})"), "missing field `part4`"},
      {"ipv6 array", exit_node(R"({"ip":{"Ipv6":[1,2,3]}})"), "invalid length 3, expected struct Ipv6Addr with 4 elements"},
      {"socket addr order", forward_cfg(R"({"bind_addr":[80,{"Ipv4":[1]}],"socket_type":0})"), "ok"},
      {"socket addr swapped", forward_cfg(R"({"bind_addr":[{"Ipv4":[1]},80],"socket_type":0})"),
       "invalid type: map, expected u32"},
      {"negative port", forward_cfg(R"({"dst_addr":{"port":-1},"socket_type":0})"),
       "invalid value: integer `-1`, expected u32"},
      {"socket type missing", forward_cfg(R"({"bind_addr":null})"), "missing field `socket_type`"},
      {"group without secret",
       patch(R"("acl":{"acl":{"acl_v1":{"group":{"declares":[{"group_name":"g"}]}}},"tcp_whitelist":[],"udp_whitelist":[]})"),
       "missing field `group_secret`"},
      {"rule too long", patch(R"("acl":{"acl":{"acl_v1":{"chains":[{"rules":[["a","b",1,true,0,[],[],[],[],0,0,0,false,[],[],7]]}]}},"tcp_whitelist":[],"udp_whitelist":[]})"),
       "invalid length 16, expected fewer elements in array"},
      {"whitelist value", patch(R"("acl":{"tcp_whitelist":[{"action":0}],"udp_whitelist":[]})"),
       "missing field `value`"},
      {"selector string", R"({"instance":{"selector":"Id"}})", "invalid type: unit variant, expected newtype variant"},
      {"selector name", R"({"instance":{"selector":{"Name":{}}}})",
       "unknown variant `Name`, expected `Id` or `InstanceSelector`"},
      {"selector number", R"({"instance":{"selector":1}})", "invalid type: integer `1`, expected string or map"},
      {"string escapes", R"({"patch":"a\"b\\c\u0001"})",
       "invalid type: string \"a\\\"b\\\\c\\u{1}\", expected struct InstanceConfigPatch"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_text(c.json), c.want) << c.what << ": " << c.json;
}

// The fuzz seeds that stand for good requests read, and their structured
// form reads back to the same request.
TEST(PatchRequestJson, GoodFuzzSeedsRead) {
  for (const char* seed : {"route-by-name", "array-form", "every-field"}) {
    std::ifstream in(std::string(TESSARIN_SOURCE_DIR) + "/tests/proto/api/fuzz/corpus/" + seed);
    ASSERT_TRUE(in) << seed;
    const std::string json((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto r = read_patch_config_request(json);
    ASSERT_TRUE(r) << seed << ": " << r.error().text();
    auto again = read_patch_config_request(r->to_structured());
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(*again, *r) << seed;
  }
}

TEST(PatchRequestJson, SyntaxAndNestingFailBeforeReading) {
  EXPECT_NE(read_text("{\"patch\":"), "ok");
  // A deep nest is refused by the parser's cap, not by exhausting the stack.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_EQ(read_text(deep), "recursion limit exceeded");
  const std::string nested_unknown =
      R"({"x":)" + std::string(kStructuredDepthLimit, '[') + std::string(kStructuredDepthLimit, ']') + "}";
  EXPECT_EQ(read_text(nested_unknown), "recursion limit exceeded");
}

TEST(PatchRequestJson, EqualKeysInTheTextKeepTheLast) {
  // A JSON value holds each key once; of two equal keys in the text the later one counts.
  auto r = read_patch_config_request(patch(R"("hostname":"a","hostname":"b")"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->patch->hostname, "b");
}

}  // namespace
}  // namespace tessarin::proto::api_test
