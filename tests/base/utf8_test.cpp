#include "base/utf8.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tessarin {
namespace {

struct Case {
  const char* name;
  std::string in;
  bool valid;
  std::u32string lossy;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> k = {
      {"Ascii", "abc", true, U"abc"},
      {"TwoBytes", "\xc3\xa9", true, U"\u00e9"},
      {"ThreeBytes", "\xe2\x82\xac", true, U"\u20ac"},
      {"FourBytesMax", "\xf4\x8f\xbf\xbf", true, U"\U0010FFFF"},
      {"OverlongTwo", "\xc0\xaf", false, U"\uFFFD\uFFFD"},
      {"OverlongThree", "\xe0\x80\xaf", false, U"\uFFFD\uFFFD\uFFFD"},
      {"Surrogate", "\xed\xa0\x80", false, U"\uFFFD\uFFFD\uFFFD"},
      {"AboveMax", "\xf4\x90\x80\x80", false, U"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"Truncated", "a\xe2\x82", false, U"a\uFFFD\uFFFD"},
      {"StrayContinuation", "\x80z", false, U"\uFFFDz"},
      {"BadContinuation", "\xc3(", false, U"\uFFFD("},
  };
  return k;
}

class Utf8Test : public testing::TestWithParam<Case> {};

TEST_P(Utf8Test, ValidatesAndRepairs) {
  const Case& c = GetParam();
  EXPECT_EQ(valid_utf8(c.in), c.valid);
  EXPECT_EQ(decode_utf8_lossy(c.in), c.lossy);
  if (c.valid) {
    EXPECT_EQ(encode_utf8(c.lossy), c.in);
  }
}

INSTANTIATE_TEST_SUITE_P(Texts, Utf8Test, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace tessarin
