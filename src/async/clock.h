// Injectable time: a steady now() and awaitable sleeps. Expiry, back-off and
// pacing code takes a Clock (by reference or shared_ptr) so tests drive a
// FakeClock instead of sleeping; code that only reads time takes the
// TimeSource it derives from (base/time_source.h).
//
//   co_await clock.sleep_for(1s);          // on the calling coroutine's executor
//   fake.advance(1s); io.poll();           // test: wake due sleepers, run them
//
// Thread-safety: every member may be called from any thread.
// Lifetime: a clock must outlive every sleep started on it.
// A sleep is cancellable like any Asio wait (throws operation_aborted).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio.hpp>

#include "async/detail/waiter.h"
#include "base/time_source.h"

namespace tessarin::async {

namespace asio = boost::asio;

using Duration = SteadyDuration;
using TimePoint = SteadyTime;

// A pending call of Clock::alarm_at(); going, it cancels the call if it has
// not been made.
class Alarm {
 public:
  struct Impl {
    virtual ~Impl() = default;
  };
  Alarm() = default;
  explicit Alarm(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::unique_ptr<Impl> impl_;
};

class Clock : public TimeSource {
 public:
  // Completes once now() >= deadline; at once if it already is.
  virtual asio::awaitable<void> sleep_until(TimePoint deadline) = 0;
  asio::awaitable<void> sleep_for(Duration d) { return sleep_until(now() + d); }
  // Calls `fire` once now() >= deadline, unless the alarm has gone first: a
  // deadline for a wait that is not a coroutine (nothing to spawn, nothing
  // thrown when the wait ends first). `fire` runs on `ex` (a fake clock:
  // inside advance()) and must not block.
  virtual Alarm alarm_at(TimePoint deadline, std::function<void()> fire, asio::any_io_executor ex) = 0;
  // `t`, or the next instant after it on the clock's wake-up grid. Periodic
  // work that many connections run and that need not be exact (pingers,
  // liveness watchers, routines) keeps its deadlines on the grid, so that
  // their timers fall due together: one wake-up serves many. Every instant
  // is on a fake clock's grid, so tests see the times they set.
  virtual TimePoint coalesced(TimePoint t) const { return t; }
};

// std::chrono::steady_clock with Asio timers.
class SystemClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  asio::awaitable<void> sleep_until(TimePoint deadline) override;
  Alarm alarm_at(TimePoint deadline, std::function<void()> fire, asio::any_io_executor ex) override;
  // A tenth of the shortest such period (the liveness tick): at most 100
  // of these wake-ups a second, however many connections there are.
  static constexpr Duration kWakeGrain = std::chrono::milliseconds(10);
  TimePoint coalesced(TimePoint t) const override;
};

// The process-wide SystemClock, as a shared default.
std::shared_ptr<Clock> system_clock();

// Time moves only through advance(). Due sleepers are woken earliest deadline
// first, ties in the order the sleeps began; the wake-ups are posted to each
// sleeper's executor, so a single-threaded io_context runs them in that order.
// Sleeps begun while advance() runs wait for the next advance().
class FakeClock final : public Clock {
 public:
  // The calendar time a fake clock starts at (2026-01-01 00:00:00 UTC).
  static constexpr std::chrono::system_clock::time_point kWallStart{std::chrono::seconds(1767225600)};

  explicit FakeClock(TimePoint start = TimePoint{} + std::chrono::hours(1)) : now_(start), start_(start) {}
  // Remaining sleepers are aborted (operation_aborted).
  ~FakeClock() override;

  TimePoint now() const override;
  asio::awaitable<void> sleep_until(TimePoint deadline) override;
  Alarm alarm_at(TimePoint deadline, std::function<void()> fire, asio::any_io_executor ex) override;
  // kWallStart plus the time advanced since construction.
  std::chrono::system_clock::time_point wall_now() const override;

  void advance(Duration d);
  void advance_to(TimePoint t);  // no-op when t is not later than now()
  size_t sleepers() const;       // sleeps still pending
  std::optional<TimePoint> next_deadline() const;

 private:
  void prune_locked();

  mutable std::mutex mu_;
  TimePoint now_;
  const TimePoint start_;
  std::multimap<TimePoint, std::shared_ptr<detail::Waiter>> sleepers_;
  size_t prune_at_ = 64;
};

}  // namespace tessarin::async
