// Files that only this user may see or change, in directories that others
// can write to (the temporary directory): a private folder is used only when
// it is a real directory owned by us with no access for anyone else.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace tessarin::platform {

// Creates `dir` with mode 0700 when missing (its parent must exist); fails
// when it is a symbolic link, not a directory, owned by someone else, or open
// to others (our own is narrowed to 0700 first).
Result<void> ensure_private_dir(const std::filesystem::path& dir);

// Writes `content` to `path` with mode 0600 through a temporary file renamed
// into place.
Result<void> write_private_file(const std::filesystem::path& path, std::string_view content);

// Loads a shared library by its full path for the rest of the process's life.
Result<void> load_library(const std::filesystem::path& path);

}  // namespace tessarin::platform
