// Lets one kind of log line through at most once per period, so that what
// strangers can make happen (failed handshakes, refused admissions) does not
// set the log's volume; the lines held back are counted and reported with
// the next one that goes.
//
//   uint64_t held = 0;
//   if (budget_.take(clock.now(), held)) logger().warn("... (held back: {})", held);
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "async/clock.h"

namespace tessarin::node {

class LogBudget {
 public:
  explicit LogBudget(std::chrono::seconds period = std::chrono::seconds(10)) : period_(period) {}

  // True when a line may go at `now`; `held` then receives how many were
  // held back since the last one that went.
  bool take(async::TimePoint now, uint64_t& held) {
    std::lock_guard lock(mu_);
    if (last_ && now - *last_ < period_) {
      ++held_;
      return false;
    }
    last_ = now;
    held = held_;
    held_ = 0;
    return true;
  }

 private:
  const std::chrono::seconds period_;
  std::mutex mu_;
  std::optional<async::TimePoint> last_;  // guarded by mu_
  uint64_t held_ = 0;                     // guarded by mu_
};

// A line that repeats (per attempt, per peer): written when `budget` lets
// it, with how many were held back since the last one, else counted.
template <class... Args>
void log_budgeted(spdlog::logger& logger, LogBudget& budget, async::TimePoint now, spdlog::level::level_enum level,
                  fmt::format_string<Args...> format, Args&&... args) {
  if (!logger.should_log(level)) return;
  uint64_t held = 0;
  if (!budget.take(now, held)) return;
  auto text = fmt::format(format, std::forward<Args>(args)...);
  if (held > 0) fmt::format_to(std::back_inserter(text), " (repeated {} times since the last line)", held);
  logger.log(level, "{}", text);
}

}  // namespace tessarin::node
