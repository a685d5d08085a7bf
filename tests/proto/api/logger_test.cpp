// Logger level messages: an open enum in every form.
#include "util.h"

namespace tessarin::proto::api_test {
namespace {

TEST(LoggerMessages, WireAndDebug) {
  expect_wire(lg::SetLoggerConfigRequest{}, {});
  expect_wire(lg::SetLoggerConfigRequest{3}, hx("08 03"));
  expect_wire(lg::GetLoggerConfigResponse{-1}, hx("08 ff ff ff ff ff ff ff ff ff 01"));
  auto last = lg::SetLoggerConfigRequest::decode(hx("08 03 08 05"));
  ASSERT_TRUE(last);
  EXPECT_EQ(last->level, 5);
  auto wide = lg::SetLoggerConfigRequest::decode(hx("08 81 80 80 80 10"));  // 2^32 + 1
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->level, 1);
  auto skipped = lg::GetLoggerConfigRequest::decode(hx("08 01 0a 01 00 15 00 00 00 00"));
  ASSERT_TRUE(skipped);
  EXPECT_EQ(decode_error<lg::GetLoggerConfigResponse>(hx("0a 00")),
            kP + "GetLoggerConfigResponse.level: invalid wire type: LengthDelimited (expected Varint)");
  EXPECT_EQ(decode_error<lg::SetLoggerConfigResponse>(hx("00")), kP + "invalid tag value: 0");
  EXPECT_EQ(decode_error<lg::GetLoggerConfigRequest>(hx("0f")), kP + "invalid wire type value: 7");

  const char* names[] = {"Disabled", "Error", "Warning", "Info", "Debug", "Trace"};
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(lg::SetLoggerConfigRequest{i}.debug_text(), std::string("SetLoggerConfigRequest { level: ") + names[i] + " }");
  EXPECT_EQ(lg::GetLoggerConfigResponse{9}.debug_text(), "GetLoggerConfigResponse { level: 9 }");
  EXPECT_EQ(lg::GetLoggerConfigResponse{-1}.debug_text(), "GetLoggerConfigResponse { level: -1 }");
  EXPECT_EQ(lg::SetLoggerConfigResponse{}.debug_text(), "SetLoggerConfigResponse");
}

TEST(LoggerMessages, StructuredForm) {
  EXPECT_EQ(lg::SetLoggerConfigRequest{}.to_structured(), R"({"level":0})");
  EXPECT_EQ(lg::GetLoggerConfigRequest{}.to_structured(), "{}");
  struct Case {
    std::string got, want;
  } cases[] = {
      {read_error<lg::SetLoggerConfigRequest>("{}"), "missing field `level`"},
      {read_error<lg::SetLoggerConfigRequest>(R"({"level": 1, "level": 2})"), "duplicate field `level`"},
      {read_error<lg::SetLoggerConfigRequest>(R"({"level": 1, "Level": "x", "extra": []})"), "ok"},
      {read_error<lg::SetLoggerConfigRequest>(R"({"level": "Info"})"), "invalid type: string \"Info\", expected i32"},
      {read_error<lg::SetLoggerConfigRequest>(R"({"level": 7})"), "ok"},
      {read_error<lg::GetLoggerConfigResponse>("[]"),
       "invalid length 0, expected struct GetLoggerConfigResponse with 1 element"},
      {read_error<lg::GetLoggerConfigRequest>(R"({"level": 3})"), "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  auto four = lg::GetLoggerConfigResponse::from_structured("[4]");
  ASSERT_TRUE(four);
  EXPECT_EQ(four->level, static_cast<std::int32_t>(lg::LogLevel::Debug));
}

}  // namespace
}  // namespace tessarin::proto::api_test
