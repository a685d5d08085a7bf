// Expiry of a generated credential: its generation time plus the lifetime the
// request asks for. Both come from callers, so the sum saturates at the ends
// of int64 instead of overflowing (a huge lifetime means "never", not the past).
#pragma once

#include <cstdint>
#include <limits>

namespace tessarin::proto::api_instance {

constexpr std::int64_t credential_expiry_unix(std::int64_t now_unix, std::int64_t ttl_seconds) {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(now_unix, ttl_seconds, &sum)) return sum;
  return ttl_seconds > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

}  // namespace tessarin::proto::api_instance
