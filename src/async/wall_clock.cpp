// The clock's wall-time half: with clock.cpp, the only place that reads the
// system's clocks. Kept apart from clock.cpp because this file has no
// coroutines, so the clang fuzz targets can link it for Clock's vtable.
#include "async/wall_clock.h"

#include <chrono>

#include "async/clock.h"

namespace tessarin::async {

// The real clock's calendar time; FakeClock overrides it for tests.
std::chrono::system_clock::time_point Clock::wall_now() const { return std::chrono::system_clock::now(); }

int64_t unix_seconds(const Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
}

}  // namespace tessarin::async
