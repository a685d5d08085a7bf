// One counter per value of a reason enum (why a packet or a request was
// refused). A hostile input costs an increment here, not a log line.
// `Count` is the number of values; the enum's values run 0..Count-1.
// Thread-safety: every member may be called from any thread.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace tessarin {

template <class Reason, size_t Count>
class ReasonCounters {
 public:
  void add(Reason r) noexcept { counts_[index(r)].fetch_add(1, std::memory_order_relaxed); }
  uint64_t get(Reason r) const noexcept { return counts_[index(r)].load(std::memory_order_relaxed); }
  uint64_t total() const noexcept {
    uint64_t n = 0;
    for (const auto& c : counts_) n += c.load(std::memory_order_relaxed);
    return n;
  }

 private:
  static size_t index(Reason r) noexcept { return static_cast<size_t>(r); }
  std::array<std::atomic<uint64_t>, Count> counts_{};
};

}  // namespace tessarin
