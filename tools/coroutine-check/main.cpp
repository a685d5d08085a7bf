// coroutine-check FILE_OR_DIR... : prints each coroutine form that g++ 12
// compiles wrongly as "file:line: what" and exits 1 if there is any.
#include <iostream>

#include "check.h"
#include "source_files.h"

int main(int argc, char** argv) {
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    status |= tessarin::tools::check_sources(argv[i], [](const auto& path, const std::string& text) {
      const auto findings = tessarin::tools::find_miscompiled_coroutine_forms(text);
      for (const auto& f : findings) std::cerr << path.string() << ":" << f.line << ": " << f.what << "\n";
      return findings.empty() ? 0 : 1;
    });
  }
  if (status != 0)
    std::cerr << "coroutine-check: await into a named local first; g++ 12 destroys the temporaries of these "
                 "forms twice\n";
  return status;
}
