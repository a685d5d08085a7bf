// Wall-clock Unix time, for values that travel to other nodes (record times,
// versions derived from time). Steady time for expiry and pacing stays with Clock.
#pragma once

#include <cstdint>

namespace tessarin::async {

std::int64_t unix_time_seconds();

}  // namespace tessarin::async
