// The header that opens every QUIC proxy stream: which client a flow comes
// from and where it goes.
//
//   0      2                 2+L
//   +------+-----------------+-------------------------------------+
//   |  L   | KcpConnData (L) | the TCP connection's bytes, as they |
//   | (BE) |  src=1, dst=4   | are, in both directions             |
//   +------+-----------------+-------------------------------------+
//   L <= 512
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "async/clock.h"
#include "base/error.h"
#include "pb/peer_rpc.pb.h"
#include "tunnel/framed.h"

namespace tessarin::gateway {

inline constexpr size_t kMaxStreamHeader = 512;
inline constexpr auto kStreamHeaderTimeout = std::chrono::seconds(5);

std::vector<uint8_t> encode_stream_header(const boost::asio::ip::tcp::endpoint& src,
                                          const boost::asio::ip::tcp::endpoint& dst);

struct StreamHeader {
  pb::peer_rpc::KcpConnData data;
  size_t message_len = 0;  // L, as the bytes that came
};

// The two steps of reading a header, without I/O: the message length from
// its two bytes ("stream header too long" past kMaxStreamHeader), and the
// message from the bytes that came ("failed to decode quic stream header").
Result<size_t> stream_header_length(std::span<const uint8_t, 2> len_bytes);
Result<StreamHeader> decode_stream_header(std::span<const uint8_t> msg);

// Reads the length within 5 s, then the message within another 5 s; a
// stream that ends inside the message leaves it shorter. Fails with
// "timeout reading header length", "stream header too long", "timeout
// reading header", "failed to decode quic stream header", or the read error.
boost::asio::awaitable<Result<StreamHeader>> read_stream_header(tunnel::ByteReadHalf& r, async::Clock& clock);

}  // namespace tessarin::gateway
