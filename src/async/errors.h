// Error values shared by the async primitives (channels, one-shots, time-outs).
//
// Failures that a peer, a closed channel or a deadline can cause come back as
// `AsyncResult<T>`; cancellation of a coroutine is not one of them: as with
// every Asio operation, it surfaces as boost::system::system_error carrying
// asio::error::operation_aborted and unwinds to the task's top (see TaskSet).
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include <boost/asio.hpp>

namespace tessarin::async {

namespace asio = boost::asio;

enum class Errc : std::uint8_t {
  closed,     // the other side is gone or the channel was closed
  empty,      // try_recv found nothing
  full,       // try_send found no room
  lagged,     // a broadcast receiver lost `lagged` messages
  timed_out,  // the deadline passed first
};

struct AsyncError {
  Errc code;
  std::uint64_t lagged = 0;  // only for Errc::lagged

  std::string text() const;
  bool operator==(const AsyncError&) const = default;
};

template <class T>
using AsyncResult = std::expected<T, AsyncError>;

inline std::unexpected<AsyncError> async_error(Errc code, std::uint64_t lagged = 0) {
  return std::unexpected<AsyncError>(AsyncError{code, lagged});
}

// True when `e` is the cancellation of an Asio operation.
bool is_cancellation(const std::exception& e);

}  // namespace tessarin::async
