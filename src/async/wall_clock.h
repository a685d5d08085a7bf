// Wall time for expiry dates given in Unix seconds (credentials, trusted
// keys). Steady time for everything else comes from Clock.
#pragma once

#include <cstdint>
#include <functional>

namespace tessarin::async {

using UnixNow = std::function<int64_t()>;

class Clock;

// `clock`'s wall time in whole seconds since 1970 (a fake clock's in tests).
int64_t unix_seconds(const Clock& clock);

// Seconds since the Unix epoch, from the system's wall clock.
int64_t system_unix_now();

}  // namespace tessarin::async
