// Runs a blocking call on a thread pool and awaits its result without
// blocking the awaiting runtime. An abandoned wait (a time-out around it)
// leaves the call to finish on the pool; whatever the call captured stays
// alive until then.
#pragma once

#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>

#include "async/oneshot.h"

namespace tessarin::app {

template <class F, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<async::AsyncResult<R>> blocking_call(boost::asio::any_io_executor pool, F fn) {
  auto [tx, rx] = async::make_oneshot<R>();
  boost::asio::post(pool, [tx = std::move(tx), fn = std::move(fn)]() mutable { tx.send(fn()); });
  co_return co_await rx.recv();
}

}  // namespace tessarin::app
