// Runs one coroutine to completion on a fresh io_context (tests only).
#pragma once

#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace tessarin::tunnel::testing {

template <class T>
T co_run(boost::asio::awaitable<T> aw) {
  boost::asio::io_context io;
  std::optional<T> out;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(aw)); }, boost::asio::detached);
  io.run();
  return std::move(*out);
}

}  // namespace tessarin::tunnel::testing
