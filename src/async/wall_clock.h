// Wall time for expiry dates given in Unix seconds (credentials, trusted
// keys). Steady time for everything else comes from Clock.
#pragma once

#include <cstdint>

namespace tessarin::async {

class Clock;

// `clock`'s wall time in whole seconds since 1970 (a fake clock's in tests).
int64_t unix_seconds(const Clock& clock);

}  // namespace tessarin::async
