// Runs one awaitable on an io_context until it has finished, one handler at a
// time, leaving other work (listeners, forward tasks) pending.
#pragma once

#include <chrono>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace tessarin::bench {

template <class T>
T drive(boost::asio::io_context& io, boost::asio::awaitable<T> aw) {
  auto f = boost::asio::co_spawn(io, std::move(aw), boost::asio::use_future);
  while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (io.stopped()) io.restart();
    io.run_one();
  }
  return f.get();
}

}  // namespace tessarin::bench
