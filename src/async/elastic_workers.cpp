#include "async/elastic_workers.h"

#include <pthread.h>

#include <utility>

namespace tessarin::async {

size_t WorkerDemand::update(double busy) {
  const double running = 1.0 + static_cast<double>(wanted_);
  if (wanted_ < max_ && busy > kJoinAt * running) {
    quiet_ = 0;
    if (++busy_ >= kBusyWindows) {
      ++wanted_;
      busy_ = 0;
    }
    return wanted_;
  }
  busy_ = 0;
  if (wanted_ > 0 && busy < kLeaveAt * (running - 1.0)) {
    if (++quiet_ >= kQuietWindows) {
      --wanted_;
      quiet_ = 0;
    }
  } else {
    quiet_ = 0;
  }
  return wanted_;
}

namespace {

double seconds_of(clockid_t clock) {
  timespec ts{};
  if (::clock_gettime(clock, &ts) != 0) return 0;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace

ElasticWorkers::ElasticWorkers(asio::io_context& io, size_t helpers, CpuClock cpu,
                               std::shared_ptr<const TimeSource> clock)
    : io_(io), demand_(helpers), cpu_(std::move(cpu)), clock_(std::move(clock)), window_start_(clock_->now()) {
  threads_.reserve(helpers);
  for (size_t i = 0; i < helpers; ++i) {
    threads_.emplace_back([this, i] { helper(i); });
    clockid_t clock{};
    // A helper without a clock counts as idle: it then joins only on this
    // thread's load.
    if (::pthread_getcpuclockid(threads_.back().native_handle(), &clock) == 0) clocks_.push_back(clock);
  }
  cpu_at_start_ = cpu_seconds();
}

ElasticWorkers::~ElasticWorkers() { stop(); }

double ElasticWorkers::cpu_seconds() const {
  if (cpu_) return cpu_();
  double sum = seconds_of(CLOCK_THREAD_CPUTIME_ID);
  for (const clockid_t c : clocks_) sum += seconds_of(c);
  return sum;
}

void ElasticWorkers::tick() {
  const auto now = clock_->now();
  if (threads_.empty() || now - window_start_ < kWindow) return;
  const double cpu = cpu_seconds();
  const double wall = std::chrono::duration<double>(now - window_start_).count();
  const size_t before = engaged_.load(std::memory_order_relaxed);
  const size_t wanted = demand_.update((cpu - cpu_at_start_) / wall);
  window_start_ = now;
  cpu_at_start_ = cpu;
  if (wanted == before) return;
  {
    std::lock_guard lock(mu_);
    engaged_.store(wanted, std::memory_order_relaxed);
  }
  // A helper no longer wanted sees it at the end of its slice: only a join
  // needs a wake-up.
  if (wanted > before) cv_.notify_all();
}

void ElasticWorkers::stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_ && threads_.empty()) return;
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
  threads_.clear();
  clocks_.clear();
}

void ElasticWorkers::helper(size_t index) {
  for (;;) {
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || index < engaged_.load(std::memory_order_relaxed); });
      if (stopping_) return;
    }
    // A stopped io_context returns at once; wait for the next change then
    // rather than spin.
    if (io_.stopped()) {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, kSlice, [&] { return stopping_; });
      continue;
    }
    io_.run_for(kSlice);
  }
}

}  // namespace tessarin::async
