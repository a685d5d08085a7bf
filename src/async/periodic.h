// Upkeep loops: run a step now, then once per interval on a Clock, until the
// step says to stop or the task is cancelled.
//
//   async::spawn_periodic(tasks, clock, 30s, [weak] { return sweep(weak); }, "sweep");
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

asio::awaitable<void> run_periodic(std::shared_ptr<Clock> clock, Duration interval, PeriodicStep step);

// Spawns run_periodic into `tasks`; false once the set is stopped.
bool spawn_periodic(TaskSet& tasks, std::shared_ptr<Clock> clock, Duration interval, PeriodicStep step,
                    std::string name);

}  // namespace tessarin::async
