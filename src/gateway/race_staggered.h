// Staggered connection attempts: the first starts at once, the next one
// when `interval` passed without an outcome or as soon as an attempt failed;
// the first success wins and the attempts still running are cancelled.
//
//   auto r = co_await race_staggered<Stream>(ex, clock, 200ms, 5, [&](size_t i) { return dial(i); });
//   if (!r) for (const auto& e : r.error()) ...   // every attempt's failure, in order
//
// The attempts run in a task set owned by the race itself, so cancelling
// the caller cancels them all; none outlives the race.
#pragma once

#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/clock.h"
#include "async/notifier.h"
#include "async/task_set.h"
#include "async/timeout.h"
#include "base/error.h"

namespace tessarin::gateway {

template <class T>
using AttemptFactory = std::function<boost::asio::awaitable<Result<T>>(size_t index)>;

namespace race_detail {

// Shared with the attempts: a late outcome lands here even after the race
// returned, and is dropped with the last handle.
template <class T>
struct Board {
  std::mutex mu;
  std::deque<Result<T>> outcomes;  // guarded by mu
  async::Notifier wake;

  std::deque<Result<T>> take() {
    std::deque<Result<T>> got;
    std::lock_guard lock(mu);
    got.swap(outcomes);
    return got;
  }
};

// Runs one attempt and posts its outcome.
template <class T>
boost::asio::awaitable<void> run_attempt(std::shared_ptr<Board<T>> b, boost::asio::awaitable<Result<T>> op) {
  std::optional<Result<T>> r;
  try {
    r.emplace(co_await std::move(op));
  } catch (const std::exception& e) {
    // An attempt that throws still ends: the race must not wait for it.
    r.emplace(std::unexpected(Error(e.what())));
  }
  {
    std::lock_guard lock(b->mu);
    b->outcomes.push_back(std::move(*r));
  }
  b->wake.notify_one();
}

}  // namespace race_detail

template <class T>
boost::asio::awaitable<Result<T, std::vector<Error>>> race_staggered(boost::asio::any_io_executor ex,
                                                                    std::shared_ptr<async::Clock> clock,
                                                                    async::Duration interval, size_t max_attempts,
                                                                    AttemptFactory<T> attempt) {
  auto board = std::make_shared<race_detail::Board<T>>();
  async::TaskSet tasks(ex);
  size_t started = 0;
  size_t running = 0;
  std::vector<Error> failures;
  auto start_next = [&] {
    if (started >= max_attempts) return;
    tasks.spawn(race_detail::run_attempt(board, attempt(started)), "staggered attempt");
    ++started;
    ++running;
  };
  start_next();
  while (running > 0) {
    std::deque<Result<T>> got = board->take();
    for (auto& r : got) {
      --running;
      if (r) {
        tasks.stop();
        co_return std::move(*r);
      }
      failures.push_back(std::move(r.error()));
      start_next();
    }
    if (running == 0) break;
    if (!got.empty()) continue;
    if (started < max_attempts) {
      // A wake lost to the deadline is harmless: the board is read first.
      auto woke = co_await async::with_timeout(*clock, board->wake.notified(), interval);
      if (!woke) start_next();
    } else {
      co_await board->wake.notified();
    }
  }
  co_return std::unexpected(std::move(failures));
}

}  // namespace tessarin::gateway
