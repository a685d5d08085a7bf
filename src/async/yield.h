// Lets other ready work run first: the caller resumes through a post to its
// own executor.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tessarin::async {

inline boost::asio::awaitable<void> yield_now() {
  auto ex = co_await boost::asio::this_coro::executor;
  co_await boost::asio::post(ex, boost::asio::use_awaitable);
}

}  // namespace tessarin::async
