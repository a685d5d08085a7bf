// Test hooks of the node program: off unless their environment variable is
// set, which only the end-to-end tests do. Each variable is read once, at
// start.
//
//   TESSARIN_TEST_BREAK_SESSION_AFTER=<seconds>: once, that many seconds
//   after the node started (or at the first second after that with a secure
//   session), every secure session the node holds with a peer moves to a
//   fresh random root key at a new epoch: a side that installed a key its
//   peer never got.
#pragma once

#include <chrono>
#include <optional>

#include "launcher/launcher.h"

namespace tessarin::node_program {

inline constexpr const char* kBreakSessionAfterEnv = "TESSARIN_TEST_BREAK_SESSION_AFTER";

// The delay the variable asks for; none when it is unset or not a whole
// number of seconds.
std::optional<std::chrono::seconds> break_session_after_from_env();

// `options` with the session-breaking hook added to its services factory:
// the hook runs on the node's runtime as one of the management tasks, so it
// ends with them.
launcher::LauncherOptions with_session_break(launcher::LauncherOptions options, std::chrono::seconds after);

}  // namespace tessarin::node_program
