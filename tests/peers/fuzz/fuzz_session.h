// What the session fuzz targets share: a clock that never moves and the
// fixed root key of their live session.
#pragma once

#include <chrono>

#include "base/time_source.h"
#include "crypto/primitives.h"

namespace tessarin::fuzz {

// Time stands still.
class StillClock final : public TimeSource {
 public:
  SteadyTime now() const override { return SteadyTime{} + std::chrono::hours(1); }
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
