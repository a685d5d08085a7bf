#include "gateway/quic_stream_header.h"

#include "async/timeout.h"
#include "base/byte_order.h"
#include "proto/codec.h"
#include "proto/convert.h"

// g++ 12 misreports Asio's coroutine frame allocator as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tessarin::gateway {

namespace asio = boost::asio;

namespace {

// Reads until `buf` is full or the stream ends; the bytes read.
asio::awaitable<Result<size_t, std::error_code>> read_upto(tunnel::ByteReadHalf& r, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = co_await r.read_some(buf.subspan(got));
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) break;
    got += *n;
  }
  co_return got;
}

proto::SocketAddress udp_of(const asio::ip::tcp::endpoint& e) { return {e.address(), e.port()}; }

}  // namespace

std::vector<uint8_t> encode_stream_header(const asio::ip::tcp::endpoint& src, const asio::ip::tcp::endpoint& dst) {
  pb::peer_rpc::KcpConnData m;
  m.src = proto::socket_addr_to_pb(udp_of(src));
  m.dst = proto::socket_addr_to_pb(udp_of(dst));
  const size_t len = proto::encoded_len(m);
  std::vector<uint8_t> out{uint8_t(len >> 8), uint8_t(len)};
  proto::encode(m, out);
  return out;
}

Result<size_t> stream_header_length(std::span<const uint8_t, 2> len_bytes) {
  const size_t len = (size_t(len_bytes[0]) << 8) | len_bytes[1];
  if (len > kMaxStreamHeader) return make_error("stream header too long");
  return len;
}

Result<StreamHeader> decode_stream_header(std::span<const uint8_t> msg) {
  auto decoded = proto::decode<pb::peer_rpc::KcpConnData>(msg);
  if (!decoded) return std::unexpected(Error(decoded.error().text()).context("failed to decode quic stream header"));
  return StreamHeader{std::move(*decoded), msg.size()};
}

asio::awaitable<Result<StreamHeader>> read_stream_header(tunnel::ByteReadHalf& r, async::Clock& clock) {
  std::array<uint8_t, 2> len_bytes{};
  auto got_len = co_await async::with_timeout(clock, read_upto(r, len_bytes), kStreamHeaderTimeout);
  if (!got_len) co_return make_error("timeout reading header length");
  if (!*got_len) co_return make_error("failed to read header length: " + got_len->error().message());
  if (**got_len < len_bytes.size()) co_return make_error("failed to read header length: early eof");
  auto len = stream_header_length(len_bytes);
  if (!len) co_return std::unexpected(len.error());
  std::vector<uint8_t> msg(*len);
  auto got = co_await async::with_timeout(clock, read_upto(r, msg), kStreamHeaderTimeout);
  if (!got) co_return make_error("timeout reading header");
  if (!*got) co_return make_error("failed to read header: " + got->error().message());
  msg.resize(**got);
  co_return decode_stream_header(msg);
}

}  // namespace tessarin::gateway
