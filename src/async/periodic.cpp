#include "async/periodic.h"

#include <boost/asio/this_coro.hpp>

namespace tessarin::async {

asio::awaitable<void> run_periodic(std::shared_ptr<Clock> clock, Duration interval, PeriodicStep step) {
  for (;;) {
    if (!step()) co_return;
    co_await clock->sleep_for(interval);
    // A stop that lands after the wake-up was queued ends the loop here.
    // (Named: g++ 12 miscompiles a member call on a co_await result.)
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
  }
}

bool spawn_periodic(TaskSet& tasks, std::shared_ptr<Clock> clock, Duration interval, PeriodicStep step,
                    std::string name) {
  return tasks.spawn(run_periodic(std::move(clock), interval, std::move(step)), std::move(name));
}

}  // namespace tessarin::async
