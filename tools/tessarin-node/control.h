// The node program's control socket: a Unix stream socket, owner-only (mode
// 0600), that answers one management call per connection, and only to a
// peer process of the socket's owner or root (SO_PEERCRED). A request is one
// line of JSON {"method": name, "params": value}; the answer one line
// {"ok": true, "result": value} or {"ok": false, "error": text}.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "api/node_calls.h"
#include "async/task_set.h"
#include "base/error.h"

namespace tessarin::node_program {

inline constexpr size_t kMaxRequestBytes = 1 << 20;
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
  ControlServer(boost::asio::io_context& io, std::filesystem::path path, CallHandler handler);
  boost::asio::awaitable<void> accept_loop();
  boost::asio::awaitable<void> serve(boost::asio::local::stream_protocol::socket s);

  std::filesystem::path path_;
  CallHandler handler_;
  boost::asio::local::stream_protocol::acceptor acceptor_;
  async::TaskSet tasks_;
};

// Sends one call and returns the answer's result (JSON text) or its error.
// `params_json` empty sends no parameters.
Result<std::string> control_call(const std::filesystem::path& path, const std::string& method,
                                 const std::string& params_json);

}  // namespace tessarin::node_program
