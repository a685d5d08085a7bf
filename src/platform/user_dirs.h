// Where the user's own program data lives.
#pragma once

#include <filesystem>
#include <optional>

namespace tessarin::platform {

// The user's data directory (an absolute XDG_DATA_HOME, else
// $HOME/.local/share); none when neither is set.
std::optional<std::filesystem::path> user_data_dir();

// The user's runtime directory (an absolute XDG_RUNTIME_DIR); none when unset.
std::optional<std::filesystem::path> user_runtime_dir();

}  // namespace tessarin::platform
