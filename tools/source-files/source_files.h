// What the source checkers share: which files are C++ sources, and reading
// each one below the roots they are given.
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>

namespace tessarin::tools {

inline bool is_cpp_source(const std::filesystem::path& p) {
  const auto ext = p.extension();
  return ext == ".cpp" || ext == ".cc" || ext == ".h" || ext == ".hpp";
}

// Runs `check(path, text)` on `root` (a file) or every source below it (a
// folder); 1 if a file cannot be read or any check returned 1.
inline int check_sources(const std::filesystem::path& root,
                         const std::function<int(const std::filesystem::path&, const std::string&)>& check) {
  auto one = [&](const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) {
      std::cerr << p.string() << ": cannot read\n";
      return 1;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    return check(p, ss.str());
  };
  if (!std::filesystem::is_directory(root)) return one(root);
  int status = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root))
    if (e.is_regular_file() && is_cpp_source(e.path())) status |= one(e.path());
  return status;
}

}  // namespace tessarin::tools
