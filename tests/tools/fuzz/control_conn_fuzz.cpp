// One connection to the node program's control socket per input: the bytes
// are sent in pieces of a chosen size (the server reads between them), the
// caller then closes its sending side and reads the answer.
//
// Input: byte 0 the piece size (0: all at once), byte 1 a mode (15: the
// bytes follow a megabyte of filler, past the request cap), then the bytes.
//
// Whatever arrives, the server sends exactly one answer line, a JSON object;
// it answers a call only for a complete first line within the cap that
// reads as a request, and then with the handler's own result.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio.hpp>

#include "api/control_request.h"
#include "control.h"

using namespace tessarin;
namespace asio = boost::asio;
using asio::local::stream_protocol;

namespace {

constexpr std::string_view kNoLine = "request too long or not terminated by a newline";

struct World {
  asio::io_context io;
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("tessarin-control-fuzz-" + std::to_string(::getpid()));
  std::unique_ptr<node_program::ControlServer> server;

  World() {
    ::signal(SIGPIPE, SIG_IGN);
    // The handler answers with the method's length, so an answer shows
    // which request the server read.
    auto s = node_program::ControlServer::open(io, dir / "control.sock",
                                               [](api::ControlRequest r) -> asio::awaitable<Result<std::string>> {
                                                 if (r.method == "fail") co_return make_error("refused");
                                                 co_return std::to_string(r.method.size());
                                               });
    if (!s) std::abort();
    server = std::move(*s);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(std::filesystem::temp_directory_path() /
                                      ("tessarin-control-fuzz-" + std::to_string(::getpid())),
                                  ec);
    });
  }
  // Runs what the server can do now, without waiting.
  void poll() {
    io.restart();
    io.poll();
  }
  // Waits for the server's next step; bounded, so a stuck server shows as a
  // fuzzer time-out rather than a silent hang.
  void wait() {
    io.restart();
    io.run_one_for(std::chrono::milliseconds(200));
  }
};

World& world() {
  static World* w = new World();
  return *w;
}

// The answer's fields, read with the node's own JSON reader.
struct Answer {
  bool ok = false;
  std::string result;  // raw JSON text of "result"
  std::string error;
};

Answer read_answer(const std::string& line) {
  auto v = api::parse_json_value(line);
  if (!v || v->type != proto::SValue::Type::Object) __builtin_trap();
  Answer a;
  bool has_ok = false;
  for (size_t i = 0; i < v->keys.size(); ++i) {
    const auto& item = v->items[i];
    if (v->keys[i] == "ok") {
      if (item.type != proto::SValue::Type::Bool) __builtin_trap();
      a.ok = item.b;
      has_ok = true;
    } else if (v->keys[i] == "error") {
      if (item.type != proto::SValue::Type::String) __builtin_trap();
      a.error = item.s;
    }
  }
  if (!has_ok) __builtin_trap();
  const std::string prefix = "{\"ok\":true,\"result\":";
  if (a.ok) {
    if (!line.starts_with(prefix)) __builtin_trap();
    a.result = line.substr(prefix.size(), line.size() - prefix.size() - 1);
  }
  return a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  auto& w = world();
  const bool oversized = data[1] == 15;
  // The filler goes in one piece: a byte at a time would only be slow.
  const size_t piece = data[0] == 0 || oversized ? SIZE_MAX : data[0];
  std::string sent;
  if (oversized) sent.assign(node_program::kMaxRequestBytes, 'x');
  sent.append(reinterpret_cast<const char*>(data + 2), size - 2);

  stream_protocol::socket c(w.io);
  boost::system::error_code ec;
  c.connect(stream_protocol::endpoint((w.dir / "control.sock").string()), ec);
  if (ec) __builtin_trap();
  c.non_blocking(true, ec);
  // Send in pieces; the server reads between them. It may close early (a
  // line too long), which ends the sending.
  for (size_t off = 0; off < sent.size();) {
    const size_t n = std::min(piece, sent.size() - off);
    const size_t wrote = c.write_some(asio::buffer(sent.data() + off, n), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      w.wait();
      continue;
    }
    if (ec) break;
    off += wrote;
    w.poll();
  }
  c.shutdown(stream_protocol::socket::shutdown_send, ec);

  std::string got;
  std::array<char, 4096> buf{};
  for (int idle = 0;;) {
    const size_t n = c.read_some(asio::buffer(buf), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      // The answer never stays away: the caller's side is closed, so the
      // server's read ends at once.
      if (++idle > 1000) __builtin_trap();
      w.wait();
      continue;
    }
    if (ec) break;  // end of the answer, or the server closed a refused caller
    got.append(buf.data(), n);
  }
  c.close(ec);
  // Let the server finish with the connection before the next input.
  for (int i = 0; i < 4; ++i) w.poll();

  // Exactly one line.
  if (got.empty() || got.back() != '\n' || got.find('\n') != got.size() - 1) __builtin_trap();
  got.pop_back();
  const Answer a = read_answer(got);

  const size_t nl = sent.find('\n');
  if (nl == std::string::npos || nl + 1 > node_program::kMaxRequestBytes) {
    if (a.ok || a.error != kNoLine) __builtin_trap();
    return 0;
  }
  auto req = api::parse_control_request(std::string_view(sent).substr(0, nl + 1));
  if (!req) {
    if (a.ok) __builtin_trap();
    return 0;
  }
  if (req->method == "fail") {
    if (a.ok || a.error != "refused") __builtin_trap();
  } else if (!a.ok || a.result != std::to_string(req->method.size())) {
    __builtin_trap();
  }
  return 0;
}
