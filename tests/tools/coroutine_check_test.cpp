// The build-time check for coroutine forms that g++ 12 miscompiles: each form
// it must refuse, and the everyday forms it must let through.
#include <gtest/gtest.h>

#include <algorithm>

#include "check.h"

namespace tessarin::tools {
namespace {

constexpr const char* kTernary = "co_await inside a conditional expression";
constexpr const char* kInit = "co_await inside a braced initializer list";
constexpr const char* kArgs = "co_await inside the argument list of a call with several arguments";
constexpr const char* kCapture = "co_await inside a lambda capture or subscript";

struct Case {
  const char* name;
  const char* source;
  std::vector<std::pair<int, std::string>> want;  // line, what
};

const Case kCases[] = {
    {"TernaryOperand", "auto v = c ? co_await f() : T{};", {{1, kTernary}}},
    {"TernaryOverLines", "auto v = c\n  ? T{}\n  : co_await f();", {{3, kTernary}}},
    {"TernaryCondition", "auto v = (co_await f()) ? a : b;", {{1, kTernary}}},
    {"TernaryInArgument", "g(c ? co_await f() : 0);", {{1, kTernary}}},
    {"InitList", "auto p = std::pair{co_await f(), 1};", {{1, kInit}}},
    {"InitListAfterComma", "g(x, {co_await f()});", {{1, kInit}, {1, kArgs}}},
    {"ReturnedInitList", "co_return {co_await f()};", {{1, kInit}}},
    {"SeveralArguments", "g(std::string{\"x\"}, co_await f());", {{1, kArgs}}},
    {"NestedInSeveralArguments", "g(x,\n  h(co_await f()));", {{2, kArgs}}},
    {"ConditionalInsideAwaitedCall", "co_await g(c ? a : T{});", {{1, kTernary}}},
    {"LambdaCapture", "auto l = [t = co_await f()] { return t; };", {{1, kCapture}}},
    {"ExecutorAmongArguments", "asio::steady_timer t(co_await asio::this_coro::executor, d);", {{1, kArgs}}},
    // What stays allowed.
    {"AwaitIntoLocal", "auto v = co_await f(); auto w = c ? v : T{};", {}},
    {"ConditionalAfterTheAwait", "auto v = co_await f(x);\nauto w = g(c ? a : b);", {}},
    {"SingleArgument", "g(co_await f());", {}},
    {"AwaitInIf", "if (co_await f()) { x(); }", {}},
    {"LambdaBodyWithTrailingType",
     "run(io, [&]() -> awaitable<std::pair<A, B>> {\n  auto v = co_await f();\n  co_return v;\n});", {}},
    {"LambdaBodyInBracedList", "std::vector<F> v{[&]() -> awaitable<void> { co_await f(); }};", {}},
    {"BlocksAfterKeywords", "if (a) { co_await f(); } else { co_await g(); }\ndo { co_await h(); } while (x);", {}},
    {"FunctionBody", "awaitable<void> C::f() const {\n  co_await g();\n}", {}},
    {"CommentsAndStrings",
     "// c ? co_await f() : x\nauto s = \"c ? co_await f() : x\";\nauto r = R\"(g(a, co_await b))\";\n"
     "/* {co_await x} */ co_await y;",
     {}},
    {"Directive", "#define AWAIT(x) (c ? co_await x : y)\nco_await z;", {}},
    {"TernaryEndsAtStatement", "auto v = c ? a : b;\nauto w = co_await f();", {}},
};

class CoroutineCheck : public ::testing::TestWithParam<Case> {};

TEST_P(CoroutineCheck, Finds) {
  const auto& c = GetParam();
  std::vector<std::pair<int, std::string>> got;
  for (const auto& f : find_miscompiled_coroutine_forms(c.source)) got.emplace_back(f.line, f.what);
  std::sort(got.begin(), got.end());
  auto want = c.want;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want) << c.source;
}

INSTANTIATE_TEST_SUITE_P(Forms, CoroutineCheck, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tessarin::tools
