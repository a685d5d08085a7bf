// Finds the coroutine forms that g++ 12 compiles wrongly: a co_await in one
// full-expression with a conditional expression, inside a braced initializer
// list or a lambda capture, or inside the argument list of a call with
// several arguments (temporaries of the full-expression are destroyed twice). A token scan, not a parser: it errs
// on the side of reporting, and the fix is always the same (await into a
// named local first).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tessarin::tools {

struct CoroutineFinding {
  int line = 0;
  std::string what;
};

std::vector<CoroutineFinding> find_miscompiled_coroutine_forms(std::string_view source);

}  // namespace tessarin::tools
