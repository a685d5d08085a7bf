// Sliding window of received packet counters: refuses a counter seen before
// or one that fell out of the last 1024. check() and mark() are split so a
// counter is marked only after its packet's tag verified.
#pragma once

#include <array>
#include <cstdint>

namespace tessarin::peers {

class ReplayWindow {
 public:
  static constexpr uint64_t kSize = 1024;

  // True when `counter` is new and inside (or ahead of) the window.
  bool check(uint64_t counter) const;
  // Records `counter`, advancing the window when it is ahead.
  void mark(uint64_t counter);

  uint64_t top() const { return top_; }
  bool operator==(const ReplayWindow&) const = default;

 private:
  bool bit(uint64_t c) const { return (bits_[(c % kSize) / 64] >> (c % 64)) & 1; }

  uint64_t top_ = 0;  // highest counter seen + 1; 0 when none
  std::array<uint64_t, kSize / 64> bits_{};
};

}  // namespace tessarin::peers
