// Injectable time for code that only reads it: a steady now() and calendar
// time, without the sleeps (async::Clock adds those), so the machines that
// take a `now` need no coroutine. Tests pass an async::FakeClock.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>

namespace tessarin {

using SteadyDuration = std::chrono::steady_clock::duration;
using SteadyTime = std::chrono::steady_clock::time_point;

class TimeSource {
 public:
  virtual ~TimeSource() = default;
  virtual SteadyTime now() const = 0;
  // Calendar time, for records that carry it (seconds since 1970 and the
  // like); it may jump, so nothing measures intervals with it.
  virtual std::chrono::system_clock::time_point wall_now() const;
};

// `clock`'s wall time in whole seconds since 1970 (a fake clock's in tests);
// for expiry dates given in Unix seconds (credentials, trusted keys).
int64_t unix_seconds(const TimeSource& clock);

}  // namespace tessarin
