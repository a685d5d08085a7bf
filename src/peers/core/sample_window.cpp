#include "peers/core/sample_window.h"

#include <algorithm>

namespace tessarin::peers {

SampleWindow::SampleWindow(uint32_t capacity)
    : capacity_(std::max<uint32_t>(capacity, 1)), samples_(new std::atomic<uint32_t>[capacity_]) {
  for (uint32_t i = 0; i < capacity_; ++i) samples_[i].store(0, std::memory_order_relaxed);
}

void SampleWindow::record(uint32_t value) {
  const uint32_t i = next_.fetch_add(1, std::memory_order_relaxed);
  if (count_.load(std::memory_order_relaxed) < capacity_) count_.fetch_add(1, std::memory_order_relaxed);
  const uint32_t old = samples_[i % capacity_].exchange(value, std::memory_order_relaxed);
  // Wrapping arithmetic keeps sum == sum of the cells modulo 2^32.
  if (value >= old) {
    sum_.fetch_add(value - old, std::memory_order_relaxed);
  } else {
    sum_.fetch_sub(old - value, std::memory_order_relaxed);
  }
}

uint32_t SampleWindow::mean_u32() const {
  const uint32_t c = count();
  return c == 0 ? 0 : sum() / c;
}

double SampleWindow::mean_f64() const {
  const uint32_t c = count();
  return c == 0 ? 0.0 : double(sum()) / double(c);
}

}  // namespace tessarin::peers
