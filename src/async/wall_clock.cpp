#include "async/wall_clock.h"

#include <chrono>

namespace tessarin::async {

int64_t system_unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace tessarin::async
