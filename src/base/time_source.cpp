// With async/clock.cpp, the only place that reads the system's clocks.
#include "base/time_source.h"

namespace tessarin {

// This is the clock that the rest of the tree reads time from (async::Clock
// derives from TimeSource), so it alone may read the system's calendar
// time; FakeClock overrides it for tests.
std::chrono::system_clock::time_point TimeSource::wall_now() const { return std::chrono::system_clock::now(); }

int64_t unix_seconds(const TimeSource& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
}

}  // namespace tessarin
