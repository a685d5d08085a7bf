// Test hooks of the node program: off unless their environment variable is
// set, which only the end-to-end tests do. Each variable is read once, at
// start.
//
//   TESSARIN_TEST_BREAK_SESSION_AFTER=<seconds>: once, that many seconds
//   after the node started (or at the first second after that with a secure
//   session), every secure session the node holds with a peer moves to a
//   fresh random root key at a new epoch: a side that installed a key its
//   peer never got.
//
//   TESSARIN_TEST_OWN_TCP_PORTS=<port>[,<port>...]: TCP ports of the node's
//   own address that proxied flows and streams may reach (none otherwise).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>

#include "launcher/launcher.h"

namespace tessarin::node_program {

inline constexpr const char* kBreakSessionAfterEnv = "TESSARIN_TEST_BREAK_SESSION_AFTER";
inline constexpr const char* kOwnTcpPortsEnv = "TESSARIN_TEST_OWN_TCP_PORTS";

// The delay the variable asks for; none when it is unset or not a whole
// number of seconds.
std::optional<std::chrono::seconds> break_session_after_from_env();

// The ports the variable lists; empty when it is unset. A list with
// anything but ports in it allows nothing.
std::set<uint16_t> own_tcp_ports_from_env();

// `options` with the session-breaking hook added to its services factory:
// the hook runs on the node's runtime as one of the management tasks, so it
// ends with them.
launcher::LauncherOptions with_session_break(launcher::LauncherOptions options, std::chrono::seconds after);

}  // namespace tessarin::node_program
