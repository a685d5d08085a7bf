#include "rpc/fixture.h"

namespace tessarin::rpc::test {
namespace {

class JsonCallTest : public RpcFixture {
 protected:
  void SetUp() override {
    add_node(1);
    add_node(2);
  }
  RpcResult<std::string> call(std::string_view method, std::string params) {
    auto r = drive(io, client(1, 2).json_call({}, method, std::move(params)));
    if (!r) return rpc_error(RpcError::execution("stuck"));
    return std::move(*r);
  }
};

TEST_F(JsonCallTest, RunsMethodsByEitherName) {
  auto a = call("SelectPunchListener", "[true, false]");
  ASSERT_TRUE(a) << a.error().to_string();
  auto resp = proto::from_structured<tpb::SelectPunchListenerResponse>(*a);
  ASSERT_TRUE(resp && resp->listener_mapped_addr);
  EXPECT_EQ(resp->listener_mapped_addr->port, 1002u);

  auto b = call("select_punch_listener", R"({"force_new": false, "prefer_port_mapping": true, "round": 5})");
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, R"({"listener_mapped_addr":null})");

  auto c = call("echo", R"({"payload": [0, 255], "delay_ms": 0, "tag": 18446744073709551615})");
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, R"({"payload":[0,255],"tag":18446744073709551615})");
}

TEST_F(JsonCallTest, BadMethodNamesAndParameters) {
  struct Case {
    std::string_view method;
    std::string params;
    std::string text;
  };
  const std::string bad = "Invalid packet: json error: ";
  const Case cases[] = {
      {"selectPunchListener", "{}", "Invalid method index: 0, service: selectPunchListener"},
      {"SELECT_PUNCH_LISTENER", "{}", "Invalid method index: 0, service: SELECT_PUNCH_LISTENER"},
      {"select_punch_listener", "{}", bad + "missing field `force_new`"},
      {"select_punch_listener", R"({"force_new": true})", bad + "missing field `prefer_port_mapping`"},
      {"select_punch_listener", "[true]",
       bad + "invalid length 1, expected struct SelectPunchListenerRequest with 2 elements"},
      {"select_punch_listener", "[true, false, true]", bad + "invalid length 3, expected fewer elements in array"},
      {"select_punch_listener", "null", bad + "invalid type: null, expected struct SelectPunchListenerRequest"},
      {"select_punch_listener", R"({"force_new": 1, "prefer_port_mapping": true})",
       bad + "invalid type: integer `1`, expected a boolean"},
      {"echo", R"({"payload": [0, 256], "delay_ms": 0, "tag": 1})", bad + "invalid value: integer `256`, expected u8"},
      {"echo", R"({"payload": "AAE=", "delay_ms": 0, "tag": 1})",
       bad + "invalid type: string \"AAE=\", expected a sequence"},
      {"echo", R"({"payload": [], "delay_ms": 2147483648, "tag": 1})",
       bad + "invalid value: integer `2147483648`, expected i32"},
      {"echo", R"({"payload": [], "delay_ms": 0, "tag": -1})", bad + "invalid value: integer `-1`, expected u64"},
      {"echo", R"({"payload": [], "delay_ms": 0, "tag": 1.5})",
       bad + "invalid type: floating point `1.5`, expected u64"},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.params);
    ASSERT_FALSE(r) << c.method << " " << c.params;
    EXPECT_EQ(r.error().to_string(), c.text) << c.params;
  }
}

TEST_F(JsonCallTest, CallErrorsComeBackUnchanged) {
  auto r = call("Echo", R"({"payload": [], "delay_ms": 0, "tag": 999})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Execution error: boom");
}

}  // namespace
}  // namespace tessarin::rpc::test
