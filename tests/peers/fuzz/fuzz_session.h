// What the session fuzz targets share: a clock that never moves and the
// fixed root key of their live session.
#pragma once

#include <chrono>
#include <cstdlib>

#include "async/clock.h"
#include "crypto/primitives.h"

namespace tessarin::fuzz {

// Time stands still; nothing here sleeps.
class StillClock final : public async::Clock {
 public:
  async::TimePoint now() const override { return async::TimePoint{} + std::chrono::hours(1); }
  boost::asio::awaitable<void> sleep_until(async::TimePoint) override { std::abort(); }
};

inline const crypto::SecretKey32& fuzz_root_key() {
  static const crypto::SecretKey32 root = [] {
    crypto::Key32 r;
    r.fill(0x42);
    return crypto::SecretKey32(r);
  }();
  return root;
}

}  // namespace tessarin::fuzz
