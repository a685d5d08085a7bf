// Small helpers for driving coroutines in tests.
#pragma once

#include <exception>
#include <future>

#include <boost/asio.hpp>

namespace tessarin::async::test {

namespace asio = boost::asio;

// Runs every ready handler, without blocking for timers or waiters.
inline void drain(asio::io_context& io) {
  io.restart();
  io.poll();
}

// Starts a coroutine on `io`; an escaping exception fails the test from
// io.run/poll. Pass lambdas uninvoked: co_spawn keeps the closure (and so its
// captures) alive for as long as the coroutine runs.
template <class F>
void start(asio::io_context& io, F&& f) {
  asio::co_spawn(io, std::forward<F>(f), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
}

// Runs `a` to completion on `ex` (a multi-threaded pool) and returns its value.
template <class T, class Ex>
T run_on(const Ex& ex, asio::awaitable<T> a) {
  return asio::co_spawn(ex, std::move(a), asio::use_future).get();
}

}  // namespace tessarin::async::test
