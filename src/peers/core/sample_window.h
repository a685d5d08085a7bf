// A ring of the last N unsigned 32-bit samples with a running sum, so a mean
// over the newest samples is two loads and a division. Used for a
// connection's round-trip times (capacity 15) and its pinger's loss marks
// (capacity 100).
//
// Thread-safety: one writer at a time (the count step is not one atomic
// operation); readers on any thread, lock-free. A reader may see sum and
// count from two moments; one slightly-off mean is accepted.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace tessarin::peers {

class SampleWindow {
 public:
  // A capacity of 0 is raised to 1.
  explicit SampleWindow(uint32_t capacity);
  SampleWindow(const SampleWindow&) = delete;
  SampleWindow& operator=(const SampleWindow&) = delete;

  void record(uint32_t value);

  uint32_t capacity() const { return capacity_; }
  uint32_t count() const { return count_.load(std::memory_order_relaxed); }
  uint32_t sum() const { return sum_.load(std::memory_order_relaxed); }
  // Integer mean, 0 without samples.
  uint32_t mean_u32() const;
  // Mean in double precision, 0.0 without samples.
  double mean_f64() const;
  // The cell a sample index lands in; for tests.
  uint32_t cell(uint32_t index) const { return samples_[index % capacity_].load(std::memory_order_relaxed); }

 private:
  const uint32_t capacity_;
  std::unique_ptr<std::atomic<uint32_t>[]> samples_;
  std::atomic<uint32_t> next_{0};
  std::atomic<uint32_t> sum_{0};
  std::atomic<uint32_t> count_{0};
};

}  // namespace tessarin::peers
