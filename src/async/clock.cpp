#include "async/clock.h"

#include <vector>

namespace tessarin::async {

asio::awaitable<void> SystemClock::sleep_until(TimePoint deadline) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

TimePoint SystemClock::coalesced(TimePoint t) const {
  const auto since = t.time_since_epoch();
  auto up = since - since % kWakeGrain;
  if (up < since) up += kWakeGrain;
  return TimePoint(up);
}

namespace {
struct TimerAlarm final : Alarm::Impl {
  explicit TimerAlarm(asio::any_io_executor ex) : timer(std::move(ex)) {}
  // Going cancels the wait; its handler then runs with operation_aborted.
  asio::steady_timer timer;
};

struct SleeperAlarm final : Alarm::Impl {
  explicit SleeperAlarm(std::shared_ptr<detail::Waiter> w) : w(std::move(w)) {}
  ~SleeperAlarm() override { w->complete(asio::error::operation_aborted); }
  std::shared_ptr<detail::Waiter> w;
};
}  // namespace

Alarm SystemClock::alarm_at(TimePoint deadline, std::function<void()> fire, asio::any_io_executor ex) {
  auto a = std::make_unique<TimerAlarm>(std::move(ex));
  a->timer.expires_at(deadline);
  a->timer.async_wait([fire = std::move(fire)](boost::system::error_code ec) {
    if (!ec) fire();
  });
  return Alarm(std::move(a));
}

std::shared_ptr<Clock> system_clock() {
  static const auto clock = std::make_shared<SystemClock>();
  return clock;
}

FakeClock::~FakeClock() {
  detail::WakeGuard g(mu_);
  for (auto& [deadline, w] : sleepers_) g.wake(w, asio::error::operation_aborted);
}

TimePoint FakeClock::now() const {
  std::lock_guard lock(mu_);
  return now_;
}

std::chrono::system_clock::time_point FakeClock::wall_now() const {
  std::lock_guard lock(mu_);
  return kWallStart + std::chrono::duration_cast<std::chrono::system_clock::duration>(now_ - start_);
}

asio::awaitable<void> FakeClock::sleep_until(TimePoint deadline) {
  if (deadline <= now()) co_return;
  co_await detail::park([this, deadline](std::shared_ptr<detail::Waiter> w) {
    detail::WakeGuard g(mu_);
    if (deadline <= now_) {
      g.wake(std::move(w));
      return;
    }
    prune_locked();
    sleepers_.emplace(deadline, std::move(w));
  });
}

Alarm FakeClock::alarm_at(TimePoint deadline, std::function<void()> fire, asio::any_io_executor) {
  auto w = std::make_shared<detail::Waiter>(0);
  w->arm([fire = std::move(fire)](boost::system::error_code ec) {
    if (!ec) fire();
  });
  {
    detail::WakeGuard g(mu_);
    if (deadline <= now_) {
      g.wake(w);
    } else {
      prune_locked();
      sleepers_.emplace(deadline, w);
    }
  }
  return Alarm(std::make_unique<SleeperAlarm>(std::move(w)));
}

void FakeClock::advance(Duration d) {
  std::unique_lock lock(mu_);
  auto target = now_ + d;
  lock.unlock();
  advance_to(target);
}

void FakeClock::advance_to(TimePoint t) {
  detail::WakeGuard g(mu_);
  if (t <= now_) return;
  now_ = t;
  auto end = sleepers_.upper_bound(t);
  for (auto it = sleepers_.begin(); it != end; ++it) g.wake(std::move(it->second));
  sleepers_.erase(sleepers_.begin(), end);
}

size_t FakeClock::sleepers() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& [deadline, w] : sleepers_) n += w->done() ? 0 : 1;
  return n;
}

std::optional<TimePoint> FakeClock::next_deadline() const {
  std::lock_guard lock(mu_);
  for (const auto& [deadline, w] : sleepers_) {
    if (!w->done()) return deadline;
  }
  return std::nullopt;
}

// Cancelled sleeps stay until their deadline; sweep them when they pile up.
void FakeClock::prune_locked() {
  if (sleepers_.size() < prune_at_) return;
  std::erase_if(sleepers_, [](const auto& kv) { return kv.second->done(); });
  prune_at_ = std::max<size_t>(64, sleepers_.size() * 2);
}

}  // namespace tessarin::async
