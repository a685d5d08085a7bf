// Writing a file that holds secrets: created with mode 0600 under a temporary
// name, then renamed over the target, so no reader ever sees it partly written
// or with wider permissions.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace tessarin::config {

Result<void> write_secret_file(const std::filesystem::path& path, std::string_view content);

}  // namespace tessarin::config
