// park() with a deadline, for waits that would otherwise race a sleep: the
// clock's alarm completes the waiter at the deadline unless the primitive
// did first. Nothing is spawned and nothing is thrown when the wait ends,
// which matters where quiet connections rest this way every few seconds.
#pragma once

#include <memory>
#include <mutex>

#include "async/clock.h"
#include "async/detail/waiter.h"

namespace tessarin::async::detail {

// True when the primitive woke the waiter, false at the deadline. `reg` is
// as for park(); the queues it puts the waiter in must hold it until it is
// completed. Throws operation_aborted when cancelled.
template <class Register>
asio::awaitable<bool> park_until(Clock& clock, TimePoint deadline, Register reg) {
  struct Race {
    std::mutex mu;  // orders the alarm's claim before by_deadline is read
    std::weak_ptr<Waiter> w;
    bool by_deadline = false;
  };
  auto race = std::make_shared<Race>();
  auto ex = co_await asio::this_coro::executor;
  Alarm alarm;  // goes with this wait, cancelling the alarm
  co_await park([&](std::shared_ptr<Waiter> w) {
    race->w = w;
    reg(w);
    if (w->done()) return;
    alarm = clock.alarm_at(
        deadline,
        [weak = std::weak_ptr<Race>(race)] {
          auto r = weak.lock();
          auto w = r ? r->w.lock() : nullptr;
          if (!w) return;
          WakeGuard g(r->mu);
          if (g.wake(std::move(w))) r->by_deadline = true;
        },
        ex);
  });
  std::lock_guard lock(race->mu);
  co_return !race->by_deadline;
}

}  // namespace tessarin::async::detail
