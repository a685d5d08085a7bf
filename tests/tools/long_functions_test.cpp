// The long-function check: which bodies it counts, how it measures them, and
// where a "Long because" comment lets one stay.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "long_functions.h"

namespace tessarin::tools {
namespace {

// A body from `{` to `}` of exactly `lines` lines, with braces in a string,
// a character and a comment that must not count.
std::string body(int lines) {
  std::string s = "{\n";
  for (int i = 2; i < lines; ++i) s += i == 2 ? "  f(\"}\", '{');  // }\n" : "  g();\n";
  return s + "}\n";
}

// The same body with a comment after its opening brace.
std::string body_saying(int lines, const std::string& comment) { return body(lines).insert(1, "  " + comment); }

struct Case {
  const char* name;
  std::string source;
  std::string want_name;  // empty: nothing reported
  int want_line = 0;
  bool want_marked = false;
};

const Case kCases[] = {
    {"AtTheLimit", "void f()\n" + body(60), ""},
    {"OverTheLimit", "void f()\n" + body(61), "f", 2},
    {"SameLineBrace", "int ns::S::f(int a) const " + body(61), "ns::S::f", 1},
    {"TrailingReturn", "auto f() -> asio::awaitable<void> " + body(61), "f", 1},
    {"InlineMethod", "namespace n {\nstruct S {\n public:\n  void m() " + body(61) + "};\n}", "m", 4},
    {"ConstructorInitializers", "S::S(int a) : a_(a), b_{a, 2}, c_{} " + body(61), "S::S", 1},
    {"AfterLoggerMacro", "LOGGER(\"x\")\nnamespace n {\nvoid f() " + body(61) + "}", "f", 3},
    {"Template", "template <typename T>\nT f(T t) " + body(61), "f", 2},
    {"TableIsNoFunction", "const int kTable[] = " + body(80) + ";\nstruct S { int a{1}; };", ""},
    {"MarkedAbove", "// Long because it is one switch.\n// More words.\nvoid f() " + body(61), "f", 3, true},
    {"MarkedOnFirstLine", "void f() " + body_saying(61, "// Long because: a table."), "f", 1, true},
    {"MarkerTooFarAbove", "// Long because of this.\n\nvoid f() " + body(61), "f", 3, false},
    {"MarkerOfTheFunctionBefore", "// Long because of g.\nvoid g() {}\nvoid f() " + body(61), "f", 3, false},
};

// Names the case in test names (the default prints its bytes).
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class LongFunctionsTest : public testing::TestWithParam<Case> {};

TEST_P(LongFunctionsTest, FindsWhatItShould) {
  const auto& c = GetParam();
  const auto found = find_long_functions(c.source, 60);
  if (c.want_name.empty()) {
    EXPECT_TRUE(found.empty()) << found.front().name;
    return;
  }
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].name, c.want_name);
  EXPECT_EQ(found[0].line, c.want_line);
  EXPECT_EQ(found[0].lines, 61);
  EXPECT_EQ(found[0].marked, c.want_marked);
}

INSTANTIATE_TEST_SUITE_P(Cases, LongFunctionsTest, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tessarin::tools
