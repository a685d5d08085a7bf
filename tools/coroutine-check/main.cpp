// coroutine-check FILE_OR_DIR... : prints each coroutine form that g++ 12
// compiles wrongly as "file:line: what" and exits 1 if there is any.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "check.h"

namespace fs = std::filesystem;

namespace {

bool is_source(const fs::path& p) {
  const auto ext = p.extension();
  return ext == ".cpp" || ext == ".cc" || ext == ".h" || ext == ".hpp";
}

int check_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    std::cerr << p.string() << ": cannot read\n";
    return 1;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  const auto findings = tessarin::tools::find_miscompiled_coroutine_forms(ss.str());
  for (const auto& f : findings) std::cerr << p.string() << ":" << f.line << ": " << f.what << "\n";
  return findings.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    const fs::path root(argv[i]);
    if (fs::is_directory(root)) {
      for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file() && is_source(e.path())) status |= check_file(e.path());
    } else {
      status |= check_file(root);
    }
  }
  if (status != 0)
    std::cerr << "coroutine-check: await into a named local first; g++ 12 destroys the temporaries of these "
                 "forms twice\n";
  return status;
}
