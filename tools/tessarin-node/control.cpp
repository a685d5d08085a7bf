#include "control.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include "async/timeout.h"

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

bool ControlServer::evict_oldest_reading() {
  for (auto& c : conns_) {
    if (!c->reading || c->evicted) continue;
    c->evicted = true;
    boost::system::error_code ec;
    c->socket.close(ec);
    return true;
  }
  return false;
}

asio::awaitable<void> ControlServer::accept_loop() {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    auto [ec, s] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors: closing an idle caller frees one for the next
      // accept. Otherwise, or when nobody is idle, pause: retrying at once
      // would only spin a core.
      const bool out_of_descriptors = ec == asio::error::no_descriptors || ec.value() == ENFILE ||
                                      ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
      if (out_of_descriptors && evict_oldest_reading()) continue;
      pause.expires_after(kAcceptPause);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    tasks_.reap();
    if (conns_.size() >= kMaxConnections && !evict_oldest_reading()) {
      // Every slot is busy answering: this caller may try again.
      continue;
    }
    auto c = std::make_shared<Conn>(std::move(s));
    conns_.push_back(c);
    tasks_.spawn(serve(std::move(c)), "control connection");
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

asio::awaitable<Result<std::string>> ControlServer::answer(Conn& c) {
  if (!caller_allowed(c.socket)) co_return make_error("permission denied");
  asio::streambuf buf(kMaxRequestBytes);
  auto read = co_await async::with_timeout(
      asio::async_read_until(c.socket, buf, '\n', asio::as_tuple(asio::use_awaitable)), kExchangeDeadline);
  c.reading = false;
  if (!read) co_return make_error("no complete request within the deadline");
  auto [ec, n] = *read;
  if (ec) co_return make_error("request too long or not terminated by a newline");
  const std::string line(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + static_cast<long>(n));
  auto req = api::parse_control_request(line);
  if (!req) co_return std::unexpected(std::move(req.error()));
  co_return co_await handler_(std::move(*req));
}

asio::awaitable<void> ControlServer::serve(std::shared_ptr<Conn> c) {
  struct Leave {
    std::list<std::shared_ptr<Conn>>& conns;
    const std::shared_ptr<Conn>& c;
    ~Leave() { conns.remove(c); }
  } leave{conns_, c};
  const Result<std::string> r = co_await answer(*c);
  if (c->evicted) co_return;
  const std::string out = answer_line(r);
  // A caller that does not take its answer loses it, and its slot.
  (void)co_await async::with_timeout(
      asio::async_write(c->socket, asio::buffer(out), asio::as_tuple(asio::use_awaitable)), kExchangeDeadline);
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
