// Whether this process may configure network devices, and handing the
// window over to an elevated copy of the program.
//
// The copy is started as `pkexec PROGRAM --elevated-from=PID [--env=NAME=VALUE
// ...] ARGS...`: the program by its absolute path (so a rule that allows it
// allows nothing else), the user's display and data folder passed as
// arguments (pkexec clears the environment). Once its window is up, the copy
// tells the process that started it (SIGUSR1), which then exits.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tessarin::platform {

// Effective user id 0, or the network-administration capability in effect.
bool has_admin_rights();

// The absolute path of the running program; none when the system cannot say.
std::optional<std::filesystem::path> own_executable();

enum class Elevation {
  HandedOver,     // the elevated copy has taken over the window
  Dismissed,      // pkexec 126: the authentication dialog was dismissed
  NotAuthorized,  // pkexec 127: not authorised, or pkexec failed
  Ended,          // the copy ended before it took over
  Unavailable,    // no elevation helper here, or it could not start
};

// What pkexec's exit status means, for a copy that never took over.
Elevation elevation_of_exit(int wait_status);

// The environment variables the elevated copy gets back, when set.
const std::vector<std::string>& elevated_env_names();

// The helper's argument vector: helper, program, the hand-over argument,
// one --env=NAME=VALUE per entry of `env`, then `args`.
std::vector<std::string> elevation_argv(const std::string& helper, const std::filesystem::path& program,
                                        pid_t parent, const std::vector<std::pair<std::string, std::string>>& env,
                                        const std::vector<std::string>& args);

// Starts the program elevated and waits until it has taken over or ended.
// `env` are the variables to pass; anything not absolute in `program` is
// refused.
Elevation run_elevated(const std::filesystem::path& program, const std::vector<std::string>& args,
                       const std::vector<std::pair<std::string, std::string>>& env);

// The hand-over arguments as the elevated copy reads them.
struct TakeOver {
  std::optional<pid_t> from;                                // who to tell once the window is up
  std::vector<std::pair<std::string, std::string>> env;     // only names of elevated_env_names()
  std::vector<std::string> rest;                            // the other arguments, in order
};
TakeOver parse_takeover(const std::vector<std::string>& args);

// Tells `from` that the window is up, if it is still our parent.
void announce_takeover(pid_t from);

// The user that pkexec ran us for (PKEXEC_UID) while we run as root.
std::optional<uid_t> invoking_user();

}  // namespace tessarin::platform
