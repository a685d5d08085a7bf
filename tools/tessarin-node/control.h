// The node program's control socket: a Unix stream socket, owner-only (mode
// 0600), that answers one management call per connection, and only to a
// peer process of the socket's owner or root (SO_PEERCRED). A request is one
// line of JSON {"method": name, "params": value}; the answer one line
// {"ok": true, "result": value} or {"ok": false, "error": text}.
// At most kMaxConnections are open at once: a new one closes the oldest that
// has not finished sending its request, so idle callers cannot lock the
// owner out; a request must arrive, and its answer be taken, within
// kExchangeDeadline each. When the process runs out of descriptors the
// accept loop frees one the same way, and pauses where it cannot instead
// of spinning.
#pragma once

#include <chrono>
#include <filesystem>
#include <list>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "api/control_request.h"
#include "async/task_set.h"
#include "base/error.h"

namespace tessarin::node_program {

inline constexpr size_t kMaxRequestBytes = 1 << 20;
inline constexpr size_t kMaxConnections = 64;
inline constexpr std::chrono::seconds kExchangeDeadline{10};
inline constexpr std::chrono::milliseconds kAcceptPause{100};
inline constexpr std::string_view kDefaultControlDir = "/run/tessarin";

// Answers a call: the result as JSON text, or an error.
using CallHandler = std::function<boost::asio::awaitable<Result<std::string>>(api::ControlRequest request)>;

class ControlServer {
 public:
  // Binds `path` (its directory created owner-only when missing); refuses a
  // path where a live node already answers. The socket file is removed on
  // destruction.
  static Result<std::unique_ptr<ControlServer>> open(boost::asio::io_context& io, std::filesystem::path path,
                                                     CallHandler handler);
  ~ControlServer();

 private:
  struct Conn {
    explicit Conn(boost::asio::local::stream_protocol::socket s) : socket(std::move(s)) {}
    boost::asio::local::stream_protocol::socket socket;
    bool reading = true;   // its request has not fully arrived
    bool evicted = false;  // closed to make room
  };

  ControlServer(boost::asio::io_context& io, std::filesystem::path path, CallHandler handler);
  boost::asio::awaitable<void> accept_loop();
  boost::asio::awaitable<void> serve(std::shared_ptr<Conn> c);
  boost::asio::awaitable<Result<std::string>> answer(Conn& c);
  // Closes the oldest connection still sending its request; false when
  // there is none.
  bool evict_oldest_reading();

  std::filesystem::path path_;
  CallHandler handler_;
  boost::asio::local::stream_protocol::acceptor acceptor_;
  // Every open connection, oldest first. Only the control loop's thread
  // touches it.
  std::list<std::shared_ptr<Conn>> conns_;
  async::TaskSet tasks_;
};

// Sends one call and returns the answer's result (JSON text) or its error.
// `params_json` empty sends no parameters.
Result<std::string> control_call(const std::filesystem::path& path, const std::string& method,
                                 const std::string& params_json);

}  // namespace tessarin::node_program
