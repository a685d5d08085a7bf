// Races an operation against a deadline. The loser is cancelled and awaited,
// so nothing of it runs on after the race.
//
//   AsyncResult<Packet> r = co_await with_timeout(clock, ch.recv(), 7s);
//   if (!r && r.error().code == Errc::timed_out) ...
//
// An operation that already returns AsyncResult<U> is flattened to
// AsyncResult<U>; other results are wrapped. Exceptions of the operation
// (including its cancellation from outside) propagate unchanged.
// When both finish in the same instant the deadline may win and the
// operation's result is dropped (e.g. one message of a channel receive);
// callers for which that matters re-check their source after a time-out.
// For other races use asio::experimental::awaitable_operators (a || b, a && b).
#pragma once

#include <optional>
#include <type_traits>
#include <variant>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "async/clock.h"
#include "async/errors.h"

namespace tessarin::async {

namespace detail {
template <class T>
struct TimeoutResult {
  using type = AsyncResult<T>;
};
template <class U>
struct TimeoutResult<AsyncResult<U>> {
  using type = AsyncResult<U>;
};
}  // namespace detail

template <class T>
using TimeoutResult = typename detail::TimeoutResult<T>::type;

template <class T>
asio::awaitable<TimeoutResult<T>> with_deadline(Clock& clock, asio::awaitable<T> op,
                                                TimePoint deadline) {
  using namespace asio::experimental::awaitable_operators;
  std::optional<std::variant<std::conditional_t<std::is_void_v<T>, std::monostate, T>, std::monostate>> r;
  try {
    r.emplace(co_await (std::move(op) || clock.sleep_until(deadline)));
  } catch (const asio::multiple_exceptions& e) {
    // Cancelled from outside, both branches report it: one cancellation.
    std::rethrow_exception(e.first_exception());
  }
  if (r->index() == 1) co_return async_error(Errc::timed_out);
  if constexpr (std::is_void_v<T>) {
    co_return TimeoutResult<T>{};
  } else {
    co_return TimeoutResult<T>(std::move(std::get<0>(*r)));
  }
}

template <class T>
asio::awaitable<TimeoutResult<T>> with_timeout(Clock& clock, asio::awaitable<T> op,
                                               Duration timeout) {
  return with_deadline(clock, std::move(op), clock.now() + timeout);
}

// On the system clock.
template <class T>
asio::awaitable<TimeoutResult<T>> with_timeout(asio::awaitable<T> op, Duration timeout) {
  return with_timeout(*system_clock(), std::move(op), timeout);
}

}  // namespace tessarin::async
