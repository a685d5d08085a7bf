// The patch and read requests with their responses, and the instance
// identifier that every request carries.
#include "pb/api_manage.pb.h"
#include "util.h"

namespace tessarin::proto::api_test {
namespace {

ins::InstanceIdentifier by_name(std::optional<std::string> name) {
  ins::InstanceIdentifier id;
  id.selector.emplace<ins::InstanceIdentifier::kInstanceSelector>(
      ins::InstanceIdentifier::InstanceSelector{std::move(name)});
  return id;
}

ins::InstanceIdentifier by_id(cm::UUID u) {
  ins::InstanceIdentifier id;
  id.selector.emplace<ins::InstanceIdentifier::kId>(u);
  return id;
}

TEST(InstanceIdentifier, WireForms) {
  expect_wire(ins::ListPeerRequest{.instance = by_name("a")}, hx("0a 05 12 03 0a 01 61"));
  expect_wire(ins::ListPeerRequest{.instance = by_id(cm::UUID{1, 0, 0, 0})}, hx("0a 04 0a 02 08 01"));
  expect_wire(ins::ListPeerRequest{.instance = ins::InstanceIdentifier{}}, hx("0a 00"));
  expect_wire(ins::ListPeerRequest{}, {});
  expect_wire(by_name(""), hx("12 02 0a 00"));
  expect_wire(by_name(std::nullopt), hx("12 00"));
  // The later member wins; the same member merges.
  auto last = ins::InstanceIdentifier::decode(hx("0a 02 08 01 12 00"));
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, by_name(std::nullopt));
  auto first = ins::InstanceIdentifier::decode(hx("12 00 0a 02 08 01"));
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, by_id(cm::UUID{1, 0, 0, 0}));
  auto merged = ins::InstanceIdentifier::decode(hx("0a 02 08 01 0a 02 10 02"));
  ASSERT_TRUE(merged);
  EXPECT_EQ(*merged, by_id(cm::UUID{1, 2, 0, 0}));
  EXPECT_EQ(decode_error<ins::ListPeerRequest>(hx("0a 05 12 03 0a 01 ff")),
            kP + "InstanceSelector.name: InstanceIdentifier.selector: ListPeerRequest.instance: "
                 "invalid string value: data is not UTF-8 encoded");
  EXPECT_EQ(decode_error<ins::ListPeerRequest>(hx("08 00")),
            kP + "ListPeerRequest.instance: invalid wire type: Varint (expected LengthDelimited)");
}

TEST(InstanceIdentifier, DebugAndStructured) {
  EXPECT_EQ(by_id(cm::UUID{0x12345678, 0x9abcdef0, 1, 2}).debug_text(),
            "InstanceIdentifier { selector: Some(Id(12345678-9abc-def0-0000-000100000002)) }");
  EXPECT_EQ(by_name("n").debug_text(),
            "InstanceIdentifier { selector: Some(InstanceSelector(InstanceSelector { name: Some(\"n\") })) }");
  EXPECT_EQ(ins::InstanceIdentifier{}.debug_text(), "InstanceIdentifier { selector: None }");
  EXPECT_EQ(by_name("n").to_structured(), R"({"selector":{"InstanceSelector":{"name":"n"}}})");
  EXPECT_EQ(by_id(cm::UUID{1, 2, 3, 4}).to_structured(),
            R"({"selector":{"Id":{"part1":1,"part2":2,"part3":3,"part4":4}}})");
  expect_structured_round_trip(by_name(std::nullopt));
  expect_structured_round_trip(ins::ListPeerRequest{.instance = ins::InstanceIdentifier{}});

  struct Case {
    std::string got, want;
  } cases[] = {
      {read_error<ins::ListPeerRequest>("{}"), "ok"},
      {read_error<ins::ListPeerRequest>(R"({"instance": null, "instance": {}})"), "duplicate field `instance`"},
      {read_error<ins::ListPeerRequest>("[]"), "invalid length 0, expected struct ListPeerRequest with 1 element"},
      {read_error<ins::InstanceIdentifier>(R"({"selector": {"Name": {}}})"),
       "unknown variant `Name`, expected `Id` or `InstanceSelector`"},
      {read_error<ins::InstanceIdentifier>(R"({"selector": 5})"), "invalid type: integer `5`, expected enum Selector"},
      {read_error<ins::InstanceIdentifier>(R"({"selector": {"2": {}}})"),
       "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {read_error<ins::InstanceIdentifier>(R"({"selector": {"Id": {"part1": 1}}})"), "missing field `part2`"},
      {read_error<ins::InstanceIdentifier>("[]"), "invalid length 0, expected struct InstanceIdentifier with 1 element"},
      {read_error<ins::InstanceIdentifier::InstanceSelector>("[]"),
       "invalid length 0, expected struct InstanceSelector with 1 element"},
      {read_error<ins::InstanceIdentifier::InstanceSelector>(R"({"name": "a", "name": null})"),
       "duplicate field `name`"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(PatchConfig, RequestAndResponse) {
  expect_wire(cfg::PatchConfigRequest{}, {});
  expect_wire(cfg::PatchConfigRequest{.instance = ins::InstanceIdentifier{}}, hx("12 00"));
  expect_wire(cfg::PatchConfigRequest{.patch = cfg::InstanceConfigPatch{}, .instance = by_name("n")},
              hx("0a 00 12 05 12 03 0a 01 6e"));
  // Field 2 first reads the same; field 3 is skipped and not written again.
  auto swapped = cfg::PatchConfigRequest::decode(hx("12 00 0a 00 18 05"));
  ASSERT_TRUE(swapped);
  EXPECT_EQ(swapped->encode_to_vec(), hx("0a 00 12 00"));
  auto two = cfg::PatchConfigRequest::decode(hx("0a 03 0a 01 61 0a 02 70 01"));
  ASSERT_TRUE(two);
  EXPECT_EQ(two->patch, (cfg::InstanceConfigPatch{.hostname = "a", .disable_relay_data = true}));
  auto resp = cfg::PatchConfigResponse::decode(hx("0a 02 08 01 10 07"));
  ASSERT_TRUE(resp);
  EXPECT_TRUE(resp->encode_to_vec().empty());

  EXPECT_EQ(cfg::PatchConfigRequest{}.debug_text(), "PatchConfigRequest { patch: None, instance: None }");
  EXPECT_EQ(cfg::PatchConfigRequest{.instance = ins::InstanceIdentifier{}}.debug_text(),
            "PatchConfigRequest { patch: None, instance: Some(InstanceIdentifier { selector: None }) }");
  EXPECT_EQ(cfg::PatchConfigResponse{}.debug_text(), "PatchConfigResponse");
  EXPECT_EQ(cfg::PatchConfigRequest{}.to_structured(), R"({"patch":null,"instance":null})");
  EXPECT_EQ(cfg::PatchConfigResponse{}.to_structured(), "{}");

  struct Case {
    std::string got, want;
  } cases[] = {
      {decode_error<cfg::PatchConfigRequest>(hx("08 00")),
       kP + "PatchConfigRequest.patch: invalid wire type: Varint (expected LengthDelimited)"},
      {decode_error<cfg::PatchConfigRequest>(hx("00")), kP + "invalid tag value: 0"},
      {decode_error<cfg::PatchConfigRequest>(hx("12 05 12")), kP + "PatchConfigRequest.instance: buffer underflow"},
      {read_error<cfg::PatchConfigRequest>(R"({"patch": null, "instance": null})"), "ok"},
      {read_error<cfg::PatchConfigRequest>(R"({"x": [1]})"), "ok"},
      {read_error<cfg::PatchConfigRequest>(R"({"patch": null, "patch": null})"), "duplicate field `patch`"},
      {read_error<cfg::PatchConfigRequest>("[]"), "invalid length 0, expected struct PatchConfigRequest with 2 elements"},
      {read_error<cfg::PatchConfigRequest>("[null]"),
       "invalid length 1, expected struct PatchConfigRequest with 2 elements"},
      {read_error<cfg::PatchConfigRequest>("[null, null]"), "ok"},
      {read_error<cfg::PatchConfigRequest>("7"), "invalid type: integer `7`, expected struct PatchConfigRequest"},
      {read_error<cfg::PatchConfigResponse>("[]"), "ok"},
      {read_error<cfg::PatchConfigResponse>(R"({"a": 1, "b": {}})"), "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(GetConfig, RequestAndResponse) {
  expect_wire(cfg::GetConfigRequest{}, {});
  expect_wire(cfg::GetConfigResponse{}, {});
  expect_wire(cfg::GetConfigResponse{.config = pb::api::manage::NetworkConfig{}}, hx("0a 00"));
  const std::string debug = cfg::GetConfigResponse{.config = pb::api::manage::NetworkConfig{}}.debug_text();
  EXPECT_EQ(debug.rfind("GetConfigResponse { config: Some(NetworkConfig { instance_id: None, dhcp: None,", 0), 0u)
      << debug;
  // Two records merge: present values of the second replace, lists append.
  auto merged = cfg::GetConfigResponse::decode(hx("0a 06 0a 01 61 52 01 78 0a 05 52 01 79 10 01 0a 04 92 01 01 00"));
  ASSERT_TRUE(merged) << merged.error().text();
  ASSERT_TRUE(merged->config);
  EXPECT_EQ(merged->config->instance_id, "a");
  EXPECT_EQ(merged->config->peer_urls, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(merged->config->dhcp, true);
  EXPECT_EQ(decode_error<cfg::GetConfigResponse>(hx("08 00")),
            kP + "GetConfigResponse.config: invalid wire type: Varint (expected LengthDelimited)");
  // The network secret never shows in Debug or in a redacted read-back.
  cfg::GetConfigResponse secret{.config = pb::api::manage::NetworkConfig{.network_secret = "hunter2"}};
  EXPECT_EQ(secret.debug_text().find("hunter2"), std::string::npos);
  EXPECT_EQ(secret.to_structured({.redact_secrets = true}).find("hunter2"), std::string::npos);

  struct Case {
    std::string got, want;
  } cases[] = {
      {read_error<cfg::GetConfigResponse>(R"({"config": null})"), "ok"},
      {read_error<cfg::GetConfigResponse>(R"({"Config": 5})"), "ok"},
      {read_error<cfg::GetConfigResponse>(R"({"config": {}, "config": {}})"), "duplicate field `config`"},
      {read_error<cfg::GetConfigResponse>("[]"), "invalid length 0, expected struct GetConfigResponse with 1 element"},
      {read_error<cfg::GetConfigResponse>("[null]"), "ok"},
      {read_error<cfg::GetConfigRequest>("\"x\""), "invalid type: string \"x\", expected struct GetConfigRequest"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace tessarin::proto::api_test
