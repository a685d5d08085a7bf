// The two small libraries the program carries inside itself: written to a
// private folder in the temporary directory when the copy there is missing or
// differs (by SHA-256), then loaded by full path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "base/error.h"

namespace tessarin::app {

struct StoredLibrary {
  std::string_view file_name;
  std::span<const uint8_t> bytes;
};

// True when the file was (re)written, false when the copy on disk matched.
Result<bool> store_library(const std::filesystem::path& dir, const StoredLibrary& lib);

// Makes the folder private, stores and loads each library in order. Failures
// of one library do not stop the others; the first one is returned.
Result<void> store_and_load(const std::filesystem::path& dir, std::span<const StoredLibrary> libs);

}  // namespace tessarin::app

namespace tessarin::app {

// The libraries this program carries (generated at build time).
std::span<const StoredLibrary> embedded_libraries();

}  // namespace tessarin::app
