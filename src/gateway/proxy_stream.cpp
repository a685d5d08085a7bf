#include "gateway/proxy_stream.h"

#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace tessarin::gateway {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

asio::awaitable<Result<size_t>> TcpSocketStream::read_some(std::span<uint8_t> buf) {
  boost::system::error_code ec;
  const size_t n = co_await s_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                               asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::eof) co_return size_t{0};
  if (ec) co_return make_error(ec.message());
  co_return n;
}

asio::awaitable<Result<void>> TcpSocketStream::write_all(std::span<const uint8_t> data) {
  boost::system::error_code ec;
  co_await asio::async_write(s_, asio::buffer(data.data(), data.size()), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return make_error(ec.message());
  co_return Result<void>{};
}

asio::awaitable<Result<void>> TcpSocketStream::shutdown_send() {
  boost::system::error_code ec;
  s_.shutdown(ip::tcp::socket::shutdown_send, ec);
  // A peer that already went leaves nothing to shut down.
  if (ec && ec != asio::error::not_connected) co_return make_error(ec.message());
  co_return Result<void>{};
}

asio::awaitable<Result<uint64_t>> copy_one_way(ProxyStream& from, ProxyStream& to,
                                               const std::function<void(size_t)>& on_chunk) {
  std::vector<uint8_t> buf(kCopyBufferSize);
  uint64_t total = 0;
  for (;;) {
    auto n = co_await from.read_some(buf);
    if (!n) co_return std::unexpected(std::move(n.error()));
    if (*n == 0) break;
    if (on_chunk) on_chunk(*n);
    if (auto w = co_await to.write_all(std::span<const uint8_t>(buf.data(), *n)); !w) {
      co_return std::unexpected(std::move(w.error()));
    }
    total += *n;
  }
  if (auto s = co_await to.shutdown_send(); !s) co_return std::unexpected(std::move(s.error()));
  co_return total;
}

asio::awaitable<Result<CopyTotals>> copy_both_ways(ProxyStream& a, ProxyStream& b,
                                                   const std::function<void(size_t)>& on_a_chunk) {
  // A failed direction ends the other too: the flow is over either way.
  std::optional<Error> failed;
  CopyTotals totals;
  auto one = [&failed](ProxyStream& from, ProxyStream& to, uint64_t& out,
                       const std::function<void(size_t)>& hook) -> asio::awaitable<bool> {
    auto r = co_await copy_one_way(from, to, hook);
    if (!r) {
      if (!failed) failed = std::move(r.error());
      co_return false;
    }
    out = *r;
    co_return true;
  };
  auto a_to_b = [&]() -> asio::awaitable<void> {
    if (!co_await one(a, b, totals.a_to_b, on_a_chunk)) throw boost::system::system_error(asio::error::broken_pipe);
  };
  auto b_to_a = [&]() -> asio::awaitable<void> {
    if (!co_await one(b, a, totals.b_to_a, {})) throw boost::system::system_error(asio::error::broken_pipe);
  };
  try {
    co_await (a_to_b() && b_to_a());
  } catch (const boost::system::system_error&) {
    if (!failed) throw;  // cancelled from outside
  } catch (const asio::multiple_exceptions&) {
    if (!failed) throw;
  }
  if (failed) co_return std::unexpected(std::move(*failed));
  co_return totals;
}

}  // namespace tessarin::gateway
