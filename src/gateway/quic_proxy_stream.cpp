#include "gateway/quic_proxy_stream.h"

// g++ 12 misreports Asio's coroutine frame allocator as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tessarin::gateway {

namespace asio = boost::asio;

asio::awaitable<Result<size_t>> QuicProxyStream::read_some(std::span<uint8_t> buf) {
  auto n = co_await s_.recv->read_some(buf);
  if (!n) co_return make_error(n.error().message());
  co_return *n;
}

asio::awaitable<Result<void>> QuicProxyStream::write_all(std::span<const uint8_t> data) {
  while (!data.empty()) {
    const asio::const_buffer b(data.data(), data.size());
    auto n = co_await s_.send->write_some(std::span<const asio::const_buffer>(&b, 1));
    if (!n) co_return make_error(n.error().message());
    if (*n == 0) co_return make_error("write zero byte into writer");
    data = data.subspan(*n);
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> QuicProxyStream::shutdown_send() {
  auto r = s_.send->shutdown_write();
  if (!r) co_return make_error(r.error().message());
  co_return Result<void>{};
}

}  // namespace tessarin::gateway
