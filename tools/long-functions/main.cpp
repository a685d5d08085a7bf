// long-functions [--max N] FILE_OR_DIR... : prints each function whose body
// runs over N lines (60 by default) as "file:line: name, L lines" and exits 1
// if any of them lacks a "// Long because ..." comment (see check.h).
// --all lists the marked ones too, without failing on them.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "long_functions.h"

namespace fs = std::filesystem;

namespace {

struct Options {
  int max_lines = 60;
  bool all = false;
};

bool is_source(const fs::path& p) {
  const auto ext = p.extension();
  return ext == ".cpp" || ext == ".cc" || ext == ".h" || ext == ".hpp";
}

int check_file(const fs::path& p, const Options& o) {
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    std::cerr << p.string() << ": cannot read\n";
    return 1;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  int status = 0;
  for (const auto& f : tessarin::tools::find_long_functions(ss.str(), o.max_lines)) {
    if (f.marked && !o.all) continue;
    std::cerr << p.string() << ":" << f.line << ": " << f.name << ", " << f.lines << " lines"
              << (f.marked ? " (marked long)" : "") << "\n";
    if (!f.marked) status = 1;
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--max" && i + 1 < argc) {
      o.max_lines = std::stoi(argv[++i]);
      continue;
    }
    if (arg == "--all") {
      o.all = true;
      continue;
    }
    const fs::path root(arg);
    if (fs::is_directory(root)) {
      for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file() && is_source(e.path())) status |= check_file(e.path(), o);
    } else {
      status |= check_file(root, o);
    }
  }
  if (status != 0)
    std::cerr << "long-functions: cut these along their steps, or say why one must be long in a comment "
                 "starting \"// " << tessarin::tools::kLongMarker << "\" right above it\n";
  return status;
}
