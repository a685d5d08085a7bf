#include "base/escape.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tessarin {
namespace {

struct Case {
  const char* name;
  EscapeStyle style;
  std::string in;
  std::string out;
};

// Each style's escapes, its control-character form, DEL and a non-ASCII byte.
const std::vector<Case>& cases() {
  static const std::vector<Case> k = {
      {"DebugCommon", EscapeStyle::Debug, "a\"\\\n\r\t", R"("a\"\\\n\r\t")"},
      {"DebugNul", EscapeStyle::Debug, std::string("\0", 1), R"("\0")"},
      {"DebugControls", EscapeStyle::Debug, "\x01\b\f\x1f\x7f", R"("\u{1}\u{8}\u{c}\u{1f}\u{7f}")"},
      {"DebugUtf8", EscapeStyle::Debug, "\xc3\xa9 \xff", "\"\xc3\xa9 \xff\""},
      {"ConfigDebugCommon", EscapeStyle::ConfigDebug, "a\"\\\n\r\t", R"("a\"\\\n\r\t")"},
      {"ConfigDebugNul", EscapeStyle::ConfigDebug, std::string("\0", 1), R"("\u{0}")"},
      {"ConfigDebugControls", EscapeStyle::ConfigDebug, "\x01\b\f\x1f\x7f", R"("\u{1}\u{8}\u{c}\u{1f}\u{7f}")"},
      {"JsonCommon", EscapeStyle::Json, "a\"\\\n\r\t", R"("a\"\\\n\r\t")"},
      {"JsonNul", EscapeStyle::Json, std::string("\0", 1), R"("\u0000")"},
      {"JsonControls", EscapeStyle::Json, "\x01\b\f\x1f\x7f", "\"\\u0001\\b\\f\\u001f\x7f\""},
      {"JsonUtf8", EscapeStyle::Json, "\xc3\xa9", "\"\xc3\xa9\""},
      {"TomlCommon", EscapeStyle::Toml, "a\"\\\n\r\t", R"("a\"\\\n\r\t")"},
      {"TomlNul", EscapeStyle::Toml, std::string("\0", 1), R"("\u0000")"},
      {"TomlControls", EscapeStyle::Toml, "\x01\b\f\x1f\x7f", R"("\u0001\b\f\u001F\u007F")"},
      {"TomlUtf8", EscapeStyle::Toml, "\xc3\xa9", "\"\xc3\xa9\""},
      {"BytesCommon", EscapeStyle::Bytes, "a\"\\\n\r\t", R"(b"a\"\\\n\r\t")"},
      {"BytesNul", EscapeStyle::Bytes, std::string("\0", 1), R"(b"\x00")"},
      {"BytesControls", EscapeStyle::Bytes, "\x01\b\f\x1f\x7f", R"(b"\x01\x08\x0c\x1f\x7f")"},
      {"BytesHigh", EscapeStyle::Bytes, "~\x80\xc3\xa9\xff", R"(b"~\x80\xc3\xa9\xff")"},
      {"Empty", EscapeStyle::Debug, "", R"("")"},
  };
  return k;
}

class EscapeTest : public testing::TestWithParam<Case> {};

TEST_P(EscapeTest, QuotesAsTheFormWants) {
  const Case& c = GetParam();
  EXPECT_EQ(quoted(c.in, c.style), c.out);
  std::string appended = "x=";
  append_quoted(appended, c.in, c.style);
  EXPECT_EQ(appended, "x=" + c.out);
}

INSTANTIATE_TEST_SUITE_P(Styles, EscapeTest, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace tessarin
