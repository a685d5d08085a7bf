#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "proto/text_util.h"
#include "test_util.h"

namespace tessarin::proto::test {
namespace {

constexpr std::int64_t kMax = INT64_MAX;
constexpr std::int64_t kMin = INT64_MIN;
const std::string kLast = "+292277026596-12-04T15:30:07.999999999Z";
const std::string kFirst = "-292277022657-01-27T08:29:52Z";

TEST(TimestampText, ExtremeValuesSaturate) {
  struct Case {
    std::int64_t seconds;
    std::int32_t nanos;
    std::string text;
  };
  const Case cases[] = {
      {0, 0, "1970-01-01T00:00:00Z"},
      {0, -1, "1969-12-31T23:59:59.999999999Z"},
      {1, -2000000000, "1969-12-31T23:59:59Z"},
      {1700000000, 500000000, "2023-11-14T22:13:20.500Z"},
      {kMax, 999999999, kLast},
      {kMax, 2000000000, kLast},
      {kMax, INT32_MAX, kLast},
      {kMax - 1, 1000000000, "+292277026596-12-04T15:30:07Z"},
      {kMin, 0, kFirst},
      {kMin, -1, kFirst},
      {kMin, INT32_MIN, kFirst},
      {kMin + 1, -1000000000, kFirst},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.seconds << ", " << c.nanos);
    EXPECT_EQ(text::timestamp_text(c.seconds, c.nanos), c.text);
  }
}

// The decoder fuzz seed timestamp-max-carry without its selector byte: a
// Kitchen whose Timestamp is {INT64_MAX, 2e9}.
TEST(TimestampText, PeerSentExtremeTimestampPrints) {
  const B in = {0x72, 0x10, 0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                0xFF, 0x7F, 0x10, 0x80, 0xA8, 0xD6, 0xB9, 0x07};
  auto k = pb::tessarin_test::Kitchen::decode(in);
  ASSERT_TRUE(k) << k.error().text();
  EXPECT_NE(k->to_structured().find("\"at\":\"" + kLast + "\""), std::string::npos) << k->to_structured();
  EXPECT_NE(k->debug_text().find("seconds: 9223372036854775807, nanos: 2000000000"), std::string::npos)
      << k->debug_text();
}

}  // namespace
}  // namespace tessarin::proto::test
