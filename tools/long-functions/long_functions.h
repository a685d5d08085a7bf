// Finds function bodies longer than a limit. A brace-matching scan, not a
// parser: it knows namespaces, classes, constructor initializer lists and
// trailing return types, which is all this code base writes.
//
// A function may stay long when a comment starting "// Long because" stands
// right above it (in the comment block that ends on the line before it) or on
// its first body line, saying why it must be long.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tessarin::tools {

struct LongFunction {
  std::string name;
  int line = 0;   // of the opening brace
  int lines = 0;  // from the opening brace to the closing one, both counted
  bool marked = false;
};

inline constexpr std::string_view kLongMarker = "Long because";

// Every function whose body spans more than max_lines lines.
std::vector<LongFunction> find_long_functions(std::string_view source, int max_lines);

}  // namespace tessarin::tools
