#include "kcp_endpoint/stream.h"

#include <algorithm>
#include <cstring>

#include "kcp_endpoint/endpoint.h"

namespace tessarin::kcp_endpoint {

std::optional<KcpStream> KcpStream::create(KcpEndpoint& ep, const ConnId& id) {
  std::optional<ChannelSender<Chunk>> tx;
  std::optional<ChannelReceiver<Chunk>> rx;
  tunnel::Bytes conn_data;
  const bool found = ep.data()->with_tables([&](KcpEndpointData::Tables& t) {
    auto conn = t.find_conn(id);
    if (!conn) return false;
    tx = conn->take_send_tx();
    rx = conn->take_recv_rx();
    const auto* st = t.find_state(id);
    if (!tx || !rx || !st) return false;
    conn_data = st->conn_data;
    return true;
  });
  // Ends taken without a state entry are released here, which ends the
  // connection's sending side as a shutdown would.
  if (!found) return std::nullopt;
  return KcpStream(std::move(*tx), std::move(*rx), std::move(conn_data), id);
}

asio::awaitable<Result<size_t, KcpStreamError>> KcpStream::read(std::span<uint8_t> buf) {
  size_t copied = 0;
  auto take = [&](Chunk& c) {
    const size_t n = std::min(c.size(), buf.size() - copied);
    std::memcpy(buf.data() + copied, c.data(), n);
    c.advance(n);
    copied += n;
  };
  if (partial_recv_buf_) {
    take(*partial_recv_buf_);
    if (partial_recv_buf_->empty()) partial_recv_buf_.reset();
  }
  while (copied < buf.size()) {
    auto next = recv_.try_recv();
    if (!next && next.error().code == async::Errc::empty) {
      if (copied > 0) break;
      next = co_await recv_.recv();
    }
    if (!next) {  // the connection delivered everything it will
      if (copied > 0) break;
      co_return std::unexpected(KcpStreamError{});
    }
    take(*next);
    if (!next->empty()) partial_recv_buf_ = std::move(*next);  // a view, no copy
  }
  co_return copied;
}

asio::awaitable<Result<size_t, KcpStreamError>> KcpStream::write(std::span<const uint8_t> data) {
  if (!sender_) co_return std::unexpected(KcpStreamError{});
  if (data.empty()) co_return size_t{0};
  // A shutdown while this waits drops the last sending end: the send fails.
  auto sent = co_await sender_->send(tunnel::Bytes::copy_from(data));
  if (!sent) co_return std::unexpected(KcpStreamError{});
  co_return data.size();
}

std::string to_string(const KcpStream& s) { return fmt::format("KcpStream {{ conn_id: {} }}", s.conn_id()); }

}  // namespace tessarin::kcp_endpoint
