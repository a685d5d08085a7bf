// What the node program's control socket reads before any call: the request
// line, its nesting refused past the limit before anything recurses.
#include <gtest/gtest.h>

#include "api/node_calls.h"

namespace tessarin::api {
namespace {

std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(ControlRequest, Shapes) {
  struct Case {
    const char* name;
    std::string line;
    std::string error;  // empty: accepted
    std::string method = {};
    proto::SValue::Type params = proto::SValue::Type::Object;
  };
  const std::string shape = "invalid request: expected {\"method\": name, \"params\": value}";
  const std::string deep = "invalid request: nested deeper than 64 levels";
  const std::vector<Case> cases = {
      {"no params", R"({"method":"list_peer"})", "", "list_peer"},
      {"null params", R"({"method":"patch_config","params":null})", "", "patch_config", proto::SValue::Type::Null},
      {"array params", R"({"params":[null],"method":"get_stats"})", "", "get_stats", proto::SValue::Type::Array},
      {"63 levels inside", R"({"method":"m","params":)" + nested(63) + "}", "", "m", proto::SValue::Type::Array},
      {"64 levels inside", R"({"method":"m","params":)" + nested(64) + "}", deep},
      {"100000 levels", R"({"method":"m","params":)" + nested(100000) + "}", deep},
      {"deep object", R"({"method":"m","params":)" + [] {
         std::string s;
         for (int i = 0; i < 5000; ++i) s += R"({"a":)";
         return s + "1" + std::string(5000, '}');
       }() + "}", deep},
      {"no method", R"({"params":{}})", shape},
      {"method not a string", R"({"method":7})", shape},
      {"not an object", "[1]", shape},
      {"not JSON", "{\"method\":", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_control_request(c.line);
    if (std::string(c.name) == "not JSON") {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().full_text().starts_with("invalid request: ")) << r.error().full_text();
      continue;
    }
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().full_text(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().full_text();
    EXPECT_EQ(r->method, c.method);
    EXPECT_EQ(r->params.type, c.params);
  }
}

}  // namespace
}  // namespace tessarin::api
