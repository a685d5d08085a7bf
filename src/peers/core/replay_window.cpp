#include "peers/core/replay_window.h"

#include <limits>

namespace tessarin::peers {

bool ReplayWindow::check(uint64_t counter) const {
  if (counter == std::numeric_limits<uint64_t>::max()) return false;  // top_ would wrap
  if (counter >= top_) return true;
  if (top_ - counter > kSize) return false;
  return !bit(counter);
}

void ReplayWindow::mark(uint64_t counter) {
  if (counter >= top_) {
    if (counter - top_ >= kSize) {
      bits_.fill(0);
    } else {
      // Counters top_..counter reuse the positions of ones leaving the window.
      for (uint64_t c = top_; c <= counter; ++c) bits_[(c % kSize) / 64] &= ~(uint64_t{1} << (c % 64));
    }
    top_ = counter + 1;
  }
  bits_[(counter % kSize) / 64] |= uint64_t{1} << (counter % 64);
}

}  // namespace tessarin::peers
