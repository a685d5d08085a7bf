// Upkeep loops: run a step once per interval on a Clock, starting at once or
// after the first interval, until the step says to stop or the task is
// cancelled.
//
//   async::spawn_periodic(tasks, clock, 30s, async::while_alive(weak, [](Table& t) { t.sweep(); }), "sweep");
//
// A stop that lands after a wake-up was already queued ends the loop before
// the next step runs, so a stopped owner never sees one more step.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "async/clock.h"
#include "async/task_set.h"

namespace tessarin::async {

// Returns false to end the loop.
using PeriodicStep = std::function<bool()>;
// A step that waits (sends, calls a peer); the interval runs from its end.
using PeriodicAsyncStep = std::function<asio::awaitable<bool>()>;

enum class FirstStep { Now, AfterInterval };

struct PeriodicOptions {
  FirstStep first = FirstStep::Now;
};

asio::awaitable<void> run_periodic(std::shared_ptr<Clock> clock, Duration interval, PeriodicStep step,
                                   PeriodicOptions options = {});
asio::awaitable<void> run_periodic(std::shared_ptr<Clock> clock, Duration interval, PeriodicAsyncStep step,
                                   PeriodicOptions options = {});

// Spawns run_periodic into `tasks`; false once the set is stopped.
bool spawn_periodic(TaskSet& tasks, std::shared_ptr<Clock> clock, Duration interval, PeriodicStep step,
                    std::string name, PeriodicOptions options = {});
bool spawn_periodic(TaskSet& tasks, std::shared_ptr<Clock> clock, Duration interval, PeriodicAsyncStep step,
                    std::string name, PeriodicOptions options = {});

// A step that runs `fn(owner)` while the owner lives and ends the loop once
// it is gone. The loop holds only the weak pointer; the owner is locked for
// the step alone.
template <class T, class F>
PeriodicStep while_alive(std::weak_ptr<T> owner, F fn) {
  return [owner = std::move(owner), fn = std::move(fn)]() mutable {
    const auto strong = owner.lock();
    if (!strong) return false;
    fn(*strong);
    return true;
  };
}

}  // namespace tessarin::async
