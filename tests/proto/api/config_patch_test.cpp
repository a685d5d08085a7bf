// Element patches and the instance configuration patch: wire bytes, Debug
// text and the structured form's texts.
#include "util.h"

namespace tessarin::proto::api_test {
namespace {

cm::Ipv4Inet net(std::uint32_t addr, std::uint32_t len) { return cm::Ipv4Inet{cm::Ipv4Addr{addr}, len}; }

TEST(ElementPatch, WireForms) {
  expect_wire(cfg::UrlPatch{}, {});
  expect_wire(cfg::RoutePatch{.action = 2}, hx("08 02"));
  expect_wire(cfg::UrlPatch{.action = 0, .url = cm::Url{}}, hx("12 00"));
  expect_wire(cfg::StringPatch{.action = 1, .value = "80"}, hx("08 01 12 02 38 30"));
  expect_wire(cfg::PortForwardPatch{.action = 2}, hx("08 02"));
  expect_wire(cfg::PortForwardPatch{.action = 0, .cfg = cm::PortForwardConfigPb{}}, hx("12 00"));
  expect_wire(cfg::AclPatch{.tcp_whitelist = {cfg::StringPatch{.action = 0, .value = "22"}}},
              hx("12 04 12 02 32 32"));
  // Any 32-bit action survives, a negative one as ten bytes.
  expect_wire(cfg::UrlPatch{.action = -1}, hx("08 ff ff ff ff ff ff ff ff ff 01"));
  expect_wire(cfg::ExitNodePatch{.action = 3, .node = cm::IpAddr{}}, hx("08 03 12 00"));
  expect_wire(cfg::ProxyNetworkPatch{.action = 1, .cidr = net(0x0a000000, 8), .mapped_cidr = net(0, 0)},
              hx("08 01 12 09 0a 05 08 80 80 80 50 10 08 1a 02 0a 00"));
}

TEST(ElementPatch, DecodingMergesAndSkips) {
  // Two cidr records, one with the address and one with the length, make one network.
  auto r = cfg::RoutePatch::decode(hx("12 04 0a 02 08 07 12 02 10 18"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->cidr, net(7, 24));
  // A tag-3 record (as a ProxyNetworkPatch holds) is skipped by a RoutePatch.
  auto skipped = cfg::RoutePatch::decode(hx("08 01 1a 02 10 08"));
  ASSERT_TRUE(skipped);
  EXPECT_EQ(*skipped, cfg::RoutePatch{.action = 1});
  // Two value records keep the last; two acl records merge into one Acl.
  auto s = cfg::StringPatch::decode(hx("12 01 61 12 01 62"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->value, "b");
  auto acl = cfg::AclPatch::decode(hx("0a 00 0a 02 12 00"));
  ASSERT_TRUE(acl);
  ASSERT_TRUE(acl->acl && acl->acl->acl_v1);

  struct Case {
    std::string got, want;
  } cases[] = {
      {decode_error<cfg::UrlPatch>(hx("0a 00")), kP + "UrlPatch.action: invalid wire type: LengthDelimited (expected Varint)"},
      {decode_error<cfg::ExitNodePatch>(hx("12 02 0a 05")), kP + "IpAddr.ip: ExitNodePatch.node: buffer underflow"},
      {decode_error<cfg::AclPatch>(hx("12 03 12 01 ff")),
       kP + "StringPatch.value: AclPatch.tcp_whitelist: invalid string value: data is not UTF-8 encoded"},
      {decode_error<cfg::PortForwardPatch>(hx("12 02 08 01")),
       kP + "PortForwardConfigPb.bind_addr: PortForwardPatch.cfg: invalid wire type: Varint (expected LengthDelimited)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(ElementPatch, DebugText) {
  EXPECT_EQ(cfg::UrlPatch{}.debug_text(), "UrlPatch { action: Add, url: None }");
  EXPECT_EQ(cfg::RoutePatch{.action = 2}.debug_text(), "RoutePatch { action: Clear, cidr: None }");
  EXPECT_EQ((cfg::ExitNodePatch{.action = 0, .node = cm::IpAddr{}}.debug_text()),
            "ExitNodePatch { action: Add, node: Some(IpAddr { ip: None }) }");
  EXPECT_EQ((cfg::StringPatch{.action = -1, .value = "x"}.debug_text()), "StringPatch { action: -1, value: \"x\" }");
  EXPECT_EQ(cfg::StringPatch{.action = 3}.debug_text(), "StringPatch { action: 3, value: \"\" }");
  EXPECT_EQ(cfg::AclPatch{}.debug_text(), "AclPatch { acl: None, tcp_whitelist: [], udp_whitelist: [] }");
}

TEST(ElementPatch, StructuredForm) {
  EXPECT_EQ(cfg::ProxyNetworkPatch{}.to_structured(), R"({"action":0,"cidr":null,"mapped_cidr":null})");
  EXPECT_EQ((cfg::UrlPatch{.action = -1, .url = cm::Url{}}.to_structured()), R"({"action":-1,"url":{"url":""}})");
  expect_structured_round_trip(cfg::StringPatch{.action = 3, .value = "1-2"});
  expect_structured_round_trip(cfg::PortForwardPatch{.action = 7, .cfg = cm::PortForwardConfigPb{}});
  auto only_action = cfg::UrlPatch::from_structured(R"({"action": 1})");
  ASSERT_TRUE(only_action);
  EXPECT_EQ(*only_action, cfg::UrlPatch{.action = 1});
  auto null_url = cfg::UrlPatch::from_structured(R"([2, null])");
  ASSERT_TRUE(null_url);
  EXPECT_EQ(*null_url, cfg::UrlPatch{.action = 2});

  struct Case {
    std::string got, want;
  } cases[] = {
      {read_error<cfg::UrlPatch>(R"({"url": {"url": "tcp://a:1"}})"), "missing field `action`"},
      {read_error<cfg::UrlPatch>(R"({"action": 1, "action": {}})"), "duplicate field `action`"},
      {read_error<cfg::UrlPatch>(R"({"action": 1, "other": {"deep": [1, {"x": null}]}})"), "ok"},
      {read_error<cfg::UrlPatch>(R"({"action": "Clear"})"), "invalid type: string \"Clear\", expected i32"},
      {read_error<cfg::UrlPatch>(R"({"action": 2147483648})"), "invalid value: integer `2147483648`, expected i32"},
      {read_error<cfg::UrlPatch>("[2]"), "invalid length 1, expected struct UrlPatch with 2 elements"},
      {read_error<cfg::ProxyNetworkPatch>("[2, null]"),
       "invalid length 2, expected struct ProxyNetworkPatch with 3 elements"},
      {read_error<cfg::StringPatch>("[0]"), "invalid length 1, expected struct StringPatch with 2 elements"},
      {read_error<cfg::StringPatch>(R"({"value": "1"})"), "missing field `action`"},
      {read_error<cfg::AclPatch>(R"({"acl": null})"), "ok"},  // a left-out list changes nothing
      {read_error<cfg::AclPatch>(R"({"tcp_whitelist": [], "udp_whitelist": []})"), "ok"},
      {read_error<cfg::AclPatch>(R"({"tcp_whitelist": [], "udp_whitelist": null})"),
       "invalid type: null, expected a sequence"},
      {read_error<cfg::AclPatch>("[null, [], []]"), "ok"},
      {read_error<cfg::RoutePatch>("true"), "invalid type: boolean `true`, expected struct RoutePatch"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(InstanceConfigPatch, PresenceOnTheWire) {
  expect_wire(cfg::InstanceConfigPatch{}, {});
  expect_wire(cfg::InstanceConfigPatch{.hostname = ""}, hx("0a 00"));
  expect_wire(cfg::InstanceConfigPatch{.ipv6_public_addr_prefix = ""}, hx("6a 00"));
  expect_wire(cfg::InstanceConfigPatch{.disable_relay_data = false}, hx("70 00"));
  cfg::InstanceConfigPatch all{
      .hostname = "h",
      .ipv4 = net(0x0a000001, 24),
      .routes = {cfg::RoutePatch{.action = 2}},
      .connectors = {cfg::UrlPatch{.action = 0, .url = cm::Url{"tcp://x:1"}}},
      .ipv6_public_addr_provider = true,
  };
  expect_wire(all, cat(hx("0a 01 68 12 09 0a 05 08 81 80 80 50 10 18 3a 02 08 02 52 0d 12 0b 0a 09"),
                       cat(B{'t', 'c', 'p', ':', '/', '/', 'x', ':', '1'}, hx("58 01"))));
  // A repeated hostname keeps the second; a repeated acl merges its whitelists.
  auto two = cfg::InstanceConfigPatch::decode(hx("0a 01 61 0a 01 62 2a 02 12 00 2a 02 1a 00"));
  ASSERT_TRUE(two) << two.error().text();
  EXPECT_EQ(two->hostname, "b");
  ASSERT_TRUE(two->acl);
  EXPECT_EQ(two->acl->tcp_whitelist.size(), 1u);
  EXPECT_EQ(two->acl->udp_whitelist.size(), 1u);
  auto unknown = cfg::InstanceConfigPatch::decode(hx("78 05 70 01"));
  ASSERT_TRUE(unknown);
  EXPECT_EQ(*unknown, cfg::InstanceConfigPatch{.disable_relay_data = true});
  EXPECT_EQ(decode_error<cfg::InstanceConfigPatch>(hx("5a 00")),
            kP + "InstanceConfigPatch.ipv6_public_addr_provider: invalid wire type: LengthDelimited (expected Varint)");
  EXPECT_EQ(decode_error<cfg::InstanceConfigPatch>(hx("22 01 08 01")),
            kP + "InstanceConfigPatch.port_forwards: delimited length exceeded");
}

TEST(InstanceConfigPatch, DebugAndStructuredForms) {
  EXPECT_EQ(cfg::InstanceConfigPatch{}.debug_text(),
            "InstanceConfigPatch { hostname: None, ipv4: None, ipv6: None, port_forwards: [], acl: None, "
            "proxy_networks: [], routes: [], exit_nodes: [], mapped_listeners: [], connectors: [], "
            "ipv6_public_addr_provider: None, ipv6_public_addr_auto: None, ipv6_public_addr_prefix: None, "
            "disable_relay_data: None }");
  EXPECT_EQ(cfg::InstanceConfigPatch{.routes = {cfg::RoutePatch{.action = 9}}}.debug_text().find(
                "routes: [RoutePatch { action: 9, cidr: None }]") != std::string::npos,
            true);
  EXPECT_EQ(cfg::InstanceConfigPatch{.disable_relay_data = false}.to_structured(),
            R"({"hostname":null,"ipv4":null,"ipv6":null,"port_forwards":[],"acl":null,"proxy_networks":[],)"
            R"("routes":[],"exit_nodes":[],"mapped_listeners":[],"connectors":[],"ipv6_public_addr_provider":null,)"
            R"("ipv6_public_addr_auto":null,"ipv6_public_addr_prefix":null,"disable_relay_data":false})");
  cfg::InstanceConfigPatch full{
      .hostname = "",
      .ipv6 = cm::Ipv6Inet{cm::Ipv6Addr{1, 2, 3, 4}, 64},
      .port_forwards = {cfg::PortForwardPatch{.action = 1, .cfg = cm::PortForwardConfigPb{}}},
      .acl = cfg::AclPatch{.acl = pb::acl::Acl{}, .udp_whitelist = {cfg::StringPatch{.action = 2}}},
      .exit_nodes = {cfg::ExitNodePatch{.action = 0, .node = cm::IpAddr{}}},
      .mapped_listeners = {cfg::UrlPatch{}},
      .ipv6_public_addr_auto = false,
  };
  expect_structured_round_trip(full);

  const std::string lists = R"("port_forwards":[],"proxy_networks":[],"exit_nodes":[],"mapped_listeners":[],)"
                            R"("connectors":[])";
  struct Case {
    std::string got, want;
  } cases[] = {
      {read_error<cfg::InstanceConfigPatch>("{" + lists + "}"), "ok"},
      {read_error<cfg::InstanceConfigPatch>("{}"), "ok"},
      {read_error<cfg::InstanceConfigPatch>("{" + lists + R"(,"routes":[],"acl":null,"X":{"a":[]}})"), "ok"},
      {read_error<cfg::InstanceConfigPatch>("{" + lists + R"(,"routes":[],"connectors":null})"),
       "duplicate field `connectors`"},
      {read_error<cfg::InstanceConfigPatch>(R"({"connectors":null})"), "invalid type: null, expected a sequence"},
      {read_error<cfg::InstanceConfigPatch>(R"({"hostname":null,"hostname":"a"})"), "duplicate field `hostname`"},
      {read_error<cfg::InstanceConfigPatch>("[null,null,null,[],null,[],[],[],[],[],null,null,null]"), "ok"},
      {read_error<cfg::InstanceConfigPatch>("[null,null,null,[],null,[],[],[],[],[],null,null,null,null,null]"),
       "invalid length 15, expected fewer elements in array"},
      {read_error<cfg::InstanceConfigPatch>("5"), "invalid type: integer `5`, expected struct InstanceConfigPatch"},
      {read_error<cfg::InstanceConfigPatch>("\"p\""), "invalid type: string \"p\", expected struct InstanceConfigPatch"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace tessarin::proto::api_test
