#include "async/wall_clock.h"

#include <chrono>

#include "async/clock.h"

namespace tessarin::async {

// Here rather than beside the rest of Clock: this file has no coroutines, so
// the fuzz targets, which clang cannot build Asio coroutines for, link it
// for Clock's vtable.
std::chrono::system_clock::time_point Clock::wall_now() const { return std::chrono::system_clock::now(); }

int64_t system_unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace tessarin::async
