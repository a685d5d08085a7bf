// A bidirectional QUIC stream as the stream proxies copy it: reading reads
// its receiving half, writing writes its sending half, shutting down the
// sending side finishes it.
#pragma once

#include "gateway/proxy_stream.h"
#include "tunnel/quic/endpoint.h"

namespace tessarin::gateway {

class QuicProxyStream final : public ProxyStream {
 public:
  explicit QuicProxyStream(tunnel::quic::BiStream s) : s_(std::move(s)) {}
  boost::asio::awaitable<Result<size_t>> read_some(std::span<uint8_t> buf) override;
  boost::asio::awaitable<Result<void>> write_all(std::span<const uint8_t> data) override;
  boost::asio::awaitable<Result<void>> shutdown_send() override;
  int64_t id() const { return s_.id; }

 private:
  tunnel::quic::BiStream s_;
};

}  // namespace tessarin::gateway
