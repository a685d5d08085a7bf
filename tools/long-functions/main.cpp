// long-functions [--max N] [--all] FILE_OR_DIR... : prints each function whose
// body runs over N lines (60 by default) as "file:line: name, L lines" and
// exits 1 if any of them lacks a "// Long because ..." comment (see
// long_functions.h). --all lists the marked ones too, without failing on them.
#include <iostream>
#include <string>

#include "long_functions.h"
#include "source_files.h"

int main(int argc, char** argv) {
  int max_lines = 60;
  bool all = false;
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--max" && i + 1 < argc) {
      max_lines = std::stoi(argv[++i]);
      continue;
    }
    if (arg == "--all") {
      all = true;
      continue;
    }
    status |= tessarin::tools::check_sources(arg, [&](const auto& path, const std::string& text) {
      int found = 0;
      for (const auto& f : tessarin::tools::find_long_functions(text, max_lines)) {
        if (f.marked && !all) continue;
        std::cerr << path.string() << ":" << f.line << ": " << f.name << ", " << f.lines << " lines"
                  << (f.marked ? " (marked long)" : "") << "\n";
        if (!f.marked) found = 1;
      }
      return found;
    });
  }
  if (status != 0)
    std::cerr << "long-functions: cut these along their steps, or say why one must be long in a comment "
                 "starting \"// " << tessarin::tools::kLongMarker << "\" right above it\n";
  return status;
}
