#include "async/wall_clock.h"

#include <chrono>

namespace tessarin::async {

std::int64_t unix_time_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace tessarin::async
