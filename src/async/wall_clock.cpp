// The clock's wall-time half: with clock.cpp, the only place that reads the
// system's clocks. Kept apart from clock.cpp because this file has no
// coroutines, so the clang fuzz targets can link it for Clock's vtable.
#include "async/wall_clock.h"

#include <chrono>

#include "async/clock.h"

namespace tessarin::async {

// The real clock's calendar time; FakeClock overrides it for tests.
std::chrono::system_clock::time_point Clock::wall_now() const { return std::chrono::system_clock::now(); }

// The default of the injectable `UnixNow` parameters (credentials, connection
// records, route); tests pass their own.

int64_t system_unix_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
}

}  // namespace tessarin::async
