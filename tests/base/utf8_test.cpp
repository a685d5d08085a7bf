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

TEST(Utf8Trim, RemovesUnicodeWhiteSpaceAtBothEnds) {
  struct TrimCase {
    const char* name;
    std::string in, out;
  };
  const std::vector<TrimCase> cases = {
      {"ascii blanks", " \t\r\n\f\vdev-1 \t", "dev-1"},
      {"no-break space", "\xc2\xa0" "dev-1\xc2\xa0", "dev-1"},
      {"next line", "\xc2\x85" "dev-1", "dev-1"},
      {"ideographic space", "\xe3\x80\x80" "dev-1\xe3\x80\x80", "dev-1"},
      {"em space and line separator", "\xe2\x80\x83\xe2\x80\xa8" "dev-1\xe2\x80\xa9", "dev-1"},
      {"narrow no-break space", "dev-1\xe2\x80\xaf", "dev-1"},
      {"inner white space kept", "\xc2\xa0" "a \xe3\x80\x80" "b ", "a \xe3\x80\x80" "b"},
      {"only white space", "\xe2\x80\x82 \xc2\xa0", ""},
      {"zero width space is no white space", "\xe2\x80\x8b" "dev\xe2\x80\x8b", "\xe2\x80\x8b" "dev\xe2\x80\x8b"},
      {"other letters kept", "\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
      {"invalid bytes kept", "\xa0" "dev\xc2", "\xa0" "dev\xc2"},
      {"truncated space kept", "dev\xe3\x80", "dev\xe3\x80"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trim_white_space(c.in), c.out);
  }
}

}  // namespace
}  // namespace tessarin
