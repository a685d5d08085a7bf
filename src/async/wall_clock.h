// Wall time for expiry dates given in Unix seconds (credentials, trusted
// keys). Steady time for everything else comes from Clock.
#pragma once

#include <cstdint>
#include <functional>

namespace tessarin::async {

using UnixNow = std::function<int64_t()>;

// Seconds since the Unix epoch, from the system's wall clock.
int64_t system_unix_now();

}  // namespace tessarin::async
