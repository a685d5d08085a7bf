// Driving coroutines from tests: the one place that spawns an awaitable and
// waits for its value. An exception escaping the coroutine is rethrown in the
// test. Pass lambdas uninvoked where captures must outlive the first
// suspension: co_spawn keeps the closure alive while the coroutine runs.
#pragma once

#include <exception>
#include <future>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace tessarin::test {

namespace detail {
template <class T>
struct Slot {
  std::optional<T> value;
  std::exception_ptr error;
  bool done = false;
};
template <>
struct Slot<void> {
  std::exception_ptr error;
  bool done = false;
};

template <class T, class Aw>
void spawn_into(boost::asio::io_context& io, Aw&& aw, Slot<T>& slot) {
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(io, std::forward<Aw>(aw), [&slot](std::exception_ptr e) {
      slot.error = e;
      slot.done = true;
    });
  } else {
    boost::asio::co_spawn(io, std::forward<Aw>(aw), [&slot](std::exception_ptr e, T v) {
      slot.error = e;
      if (!e) slot.value.emplace(std::move(v));
      slot.done = true;
    });
  }
}

template <class T>
T take(Slot<T>& slot) {
  if (slot.error) std::rethrow_exception(slot.error);
  if constexpr (!std::is_void_v<T>) return std::move(*slot.value);
}

}  // namespace detail

// Runs handlers one at a time until `aw` has finished; other work on `io`
// (timers, listeners) may stay pending.
template <class T>
T run_until_done(boost::asio::io_context& io, boost::asio::awaitable<T> aw) {
  detail::Slot<T> slot;
  detail::spawn_into<T>(io, std::move(aw), slot);
  while (!slot.done) {
    if (io.stopped()) io.restart();
    io.run_one();
  }
  return detail::take(slot);
}

// Runs `io` until it has no work left, then returns the value of `aw`.
template <class T>
T run_all(boost::asio::io_context& io, boost::asio::awaitable<T> aw) {
  auto f = boost::asio::co_spawn(io, std::move(aw), boost::asio::use_future);
  io.restart();
  io.run();
  io.restart();
  return f.get();
}

// Runs `aw` to completion on a fresh io_context of its own.
template <class T>
T co_run(boost::asio::awaitable<T> aw) {
  boost::asio::io_context io;
  return run_all(io, std::move(aw));
}

// Polls `io` until `aw` has finished; nullopt if it got stuck (three polls in
// a row that ran nothing).
template <class T>
std::optional<T> poll_until_done(boost::asio::io_context& io, boost::asio::awaitable<T> aw) {
  detail::Slot<T> slot;
  detail::spawn_into<T>(io, std::move(aw), slot);
  for (int idle = 0; !slot.done && idle < 3;) idle = (io.restart(), io.poll()) == 0 ? idle + 1 : 0;
  if (!slot.done) return std::nullopt;
  return detail::take(slot);
}

// Runs every ready handler, without blocking for timers or waiters.
inline void drain(boost::asio::io_context& io) {
  io.restart();
  io.poll();
}

// Starts a coroutine on `io`; an escaping exception fails the test from
// io.run/poll.
template <class F>
void start(boost::asio::io_context& io, F&& f) {
  boost::asio::co_spawn(io, std::forward<F>(f), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
}

// Runs `aw` to completion on `ex` (a multi-threaded pool) and returns its value.
template <class T, class Ex>
T run_on(const Ex& ex, boost::asio::awaitable<T> aw) {
  return boost::asio::co_spawn(ex, std::move(aw), boost::asio::use_future).get();
}

}  // namespace tessarin::test
