// Whether this process may configure network devices, and handing over to a
// copy of the program that may.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tessarin::platform {

// Effective user id 0, or the network-administration capability in effect.
bool has_admin_rights();

// The absolute path of the running program; none when the system cannot say.
std::optional<std::filesystem::path> own_executable();

enum class Elevation {
  ran,          // the elevated copy was started and has ended
  refused,      // the user declined or could not authenticate
  unavailable,  // no elevation helper on this system, or it could not start
};

// Runs `program` (an absolute path) with `args` through the system's
// elevation helper and waits for it. The environment variables named in
// `keep_env` that are set are handed to the copy; nothing passes through a
// shell.
Elevation run_elevated(const std::filesystem::path& program, const std::vector<std::string>& args,
                       const std::vector<std::string>& keep_env);

}  // namespace tessarin::platform
