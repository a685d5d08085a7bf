#include "async/periodic.h"

#include <type_traits>

#include <boost/asio/this_coro.hpp>

namespace tessarin::async {

namespace {

// A stop that lands after the wake-up was queued ends the loop.
asio::awaitable<bool> sleep_unless_stopped(Clock& clock, Duration interval) {
  co_await clock.sleep_for(interval);
  // (Named: g++ 12 miscompiles a member call on a co_await result.)
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() == asio::cancellation_type::none;
}

template <class Step>
asio::awaitable<void> loop(std::shared_ptr<Clock> clock, Duration interval, Step step, PeriodicOptions options) {
  if (options.first == FirstStep::AfterInterval) {
    const bool running = co_await sleep_unless_stopped(*clock, interval);
    if (!running) co_return;
  }
  for (;;) {
    bool again = false;
    if constexpr (std::is_same_v<Step, PeriodicAsyncStep>) {
      again = co_await step();
    } else {
      again = step();
    }
    if (!again) co_return;
    const bool running = co_await sleep_unless_stopped(*clock, interval);
    if (!running) co_return;
  }
}

}  // namespace

asio::awaitable<void> run_periodic(std::shared_ptr<Clock> clock, Duration interval, PeriodicStep step,
                                   PeriodicOptions options) {
  return loop(std::move(clock), interval, std::move(step), options);
}

asio::awaitable<void> run_periodic(std::shared_ptr<Clock> clock, Duration interval, PeriodicAsyncStep step,
                                   PeriodicOptions options) {
  return loop(std::move(clock), interval, std::move(step), options);
}

bool spawn_periodic(TaskSet& tasks, std::shared_ptr<Clock> clock, Duration interval, PeriodicStep step,
                    std::string name, PeriodicOptions options) {
  return tasks.spawn(run_periodic(std::move(clock), interval, std::move(step), options), std::move(name));
}

bool spawn_periodic(TaskSet& tasks, std::shared_ptr<Clock> clock, Duration interval, PeriodicAsyncStep step,
                    std::string name, PeriodicOptions options) {
  return tasks.spawn(run_periodic(std::move(clock), interval, std::move(step), options), std::move(name));
}

}  // namespace tessarin::async
