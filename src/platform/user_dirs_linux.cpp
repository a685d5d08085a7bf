#include <cstdlib>

#include "platform/user_dirs.h"

namespace tessarin::platform {

std::optional<std::filesystem::path> user_data_dir() {
  // A relative XDG_DATA_HOME is invalid and ignored.
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) {
    std::filesystem::path p(x);
    if (p.is_absolute()) return p;
  }
  if (const char* home = std::getenv("HOME"); home && *home) {
    return std::filesystem::path(home) / ".local" / "share";
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> user_runtime_dir() {
  if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && *x) {
    std::filesystem::path p(x);
    if (p.is_absolute()) return p;
  }
  return std::nullopt;
}

}  // namespace tessarin::platform
