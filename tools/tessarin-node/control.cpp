#include "control.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

namespace tessarin::node_program {
namespace asio = boost::asio;
using asio::local::stream_protocol;
using Json = nlohmann::json;

namespace {

// The result is our own writer's JSON: passed on as it is, so its members
// keep their order.
std::string answer_line(const Result<std::string>& r) {
  if (r) return "{\"ok\":true,\"result\":" + *r + "}\n";
  Json out;
  out["ok"] = false;
  out["error"] = r.error().full_text();
  return out.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace

Result<std::unique_ptr<ControlServer>> ControlServer::open(asio::io_context& io, std::filesystem::path path,
                                                           CallHandler handler) {
  std::error_code fec;
  const auto dir = path.parent_path();
  if (!dir.empty() && !std::filesystem::exists(dir, fec)) {
    std::filesystem::create_directories(dir, fec);
    if (fec) return make_error("cannot create control directory " + dir.string() + ": " + fec.message());
    ::chmod(dir.c_str(), 0700);
  }
  if (std::filesystem::is_socket(path, fec)) {
    stream_protocol::socket probe(io);
    boost::system::error_code ec;
    probe.connect(stream_protocol::endpoint(path.string()), ec);
    if (!ec) return make_error("control socket in use: " + path.string());
    std::filesystem::remove(path, fec);
  } else if (std::filesystem::exists(path, fec)) {
    return make_error("control path exists and is not a socket: " + path.string());
  }
  // Created owner-only from the start: no moment where others may connect.
  const mode_t old_mask = ::umask(0177);
  std::unique_ptr<ControlServer> server;
  try {
    server.reset(new ControlServer(io, path, std::move(handler)));
  } catch (const boost::system::system_error& e) {
    ::umask(old_mask);
    return make_error("cannot bind control socket " + path.string() + ": " + e.code().message());
  }
  ::umask(old_mask);
  ::chmod(path.c_str(), 0600);
  server->tasks_.spawn(server->accept_loop(), "control accept");
  return server;
}

ControlServer::ControlServer(asio::io_context& io, std::filesystem::path path, CallHandler handler)
    : path_(std::move(path)), handler_(std::move(handler)),
      acceptor_(io, stream_protocol::endpoint(path_.string())), tasks_(io.get_executor()) {}

ControlServer::~ControlServer() {
  tasks_.stop();
  boost::system::error_code ec;
  acceptor_.close(ec);
  std::error_code fec;
  std::filesystem::remove(path_, fec);
}

asio::awaitable<void> ControlServer::accept_loop() {
  for (;;) {
    auto [ec, s] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) continue;
    tasks_.spawn(serve(std::move(s)), "control connection");
  }
}

namespace {

// Only the socket's owner and root may call: the mode keeps others out, and
// this holds even where the mode was widened.
bool caller_allowed(stream_protocol::socket& s) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(s.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == 0 || cred.uid == ::geteuid();
}

}  // namespace

asio::awaitable<void> ControlServer::serve(stream_protocol::socket s) {
  Result<std::string> r = make_error("permission denied");
  if (caller_allowed(s)) {
    asio::streambuf buf(kMaxRequestBytes);
    auto [ec, n] = co_await asio::async_read_until(s, buf, '\n', asio::as_tuple(asio::use_awaitable));
    if (ec) {
      r = make_error("request too long or not terminated by a newline");
    } else {
      const std::string line(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + static_cast<long>(n));
      auto req = api::parse_control_request(line);
      if (!req) {
        r = std::unexpected(std::move(req.error()));
      } else {
        auto answer = co_await handler_(std::move(*req));
        r = std::move(answer);
      }
    }
  }
  const std::string out = answer_line(r);
  co_await asio::async_write(s, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
}

Result<std::string> control_call(const std::filesystem::path& path, const std::string& method,
                                 const std::string& params_json) {
  std::string line = "{\"method\":" + Json(method).dump();
  if (!params_json.empty()) {
    // Checked here with the node's own limits, then sent as written.
    if (auto p = api::parse_json_value(params_json); !p) return make_error("params: " + p.error().full_text());
    line += ",\"params\":" + params_json;
  }
  line += "}\n";
  asio::io_context io;
  stream_protocol::socket s(io);
  boost::system::error_code ec;
  s.connect(stream_protocol::endpoint(path.string()), ec);
  if (ec) return make_error("cannot connect to " + path.string() + ": " + ec.message());
  asio::write(s, asio::buffer(line), ec);
  if (ec) return make_error("cannot send the request: " + ec.message());
  asio::streambuf buf(kMaxRequestBytes * 16);
  asio::read_until(s, buf, '\n', ec);
  if (ec && ec != asio::error::eof) return make_error("no answer: " + ec.message());
  std::string text(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  auto ans = api::parse_json_value(text);
  if (!ans || ans->type != proto::SValue::Type::Object) return make_error("malformed answer");
  // The result as sent (member order kept), without the envelope.
  const std::string ok_prefix = "{\"ok\":true,\"result\":";
  if (text.starts_with(ok_prefix) && text.ends_with("}")) {
    return text.substr(ok_prefix.size(), text.size() - ok_prefix.size() - 1);
  }
  for (size_t i = 0; i < ans->keys.size(); ++i) {
    if (ans->keys[i] == "error" && ans->items[i].type == proto::SValue::Type::String) return make_error(ans->items[i].s);
  }
  return make_error("call failed");
}

}  // namespace tessarin::node_program
