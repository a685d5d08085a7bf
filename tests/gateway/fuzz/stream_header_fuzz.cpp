// The header a peer opens a stream proxy flow with: the QUIC stream header
// (a 2-byte length and a KcpConnData) and the KCP connection data (the
// bare KcpConnData of a KCP connection's first packet). Input: one byte
// choosing which, then the bytes as they came.
//
// Nothing may crash; a header is never longer than its cap, and whatever
// decodes to a full client and destination encodes back to a header that
// decodes to the same pair.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "gateway/quic_stream_header.h"
#include "proto/codec.h"
#include "proto/convert.h"

using namespace tessarin;
using namespace tessarin::gateway;
namespace ip = boost::asio::ip;

namespace {

void round_trip(const pb::peer_rpc::KcpConnData& d) {
  if (!d.src || !d.dst || d.src->port > 0xffff || d.dst->port > 0xffff) return;
  const auto src = proto::socket_addr_from_pb(*d.src);
  const auto dst = proto::socket_addr_from_pb(*d.dst);
  const ip::tcp::endpoint s(src.address(), src.port()), t(dst.address(), dst.port());
  const auto bytes = encode_stream_header(s, t);
  if (bytes.size() < 2) __builtin_trap();
  auto len = stream_header_length(std::span<const uint8_t, 2>(bytes.data(), 2));
  if (!len || *len != bytes.size() - 2) __builtin_trap();
  auto again = decode_stream_header(std::span(bytes).subspan(2));
  if (!again || !again->data.src || !again->data.dst) __builtin_trap();
  if (proto::socket_addr_from_pb(*again->data.src) != src || proto::socket_addr_from_pb(*again->data.dst) != dst)
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::span<const uint8_t> in(data + 1, size - 1);
  if (data[0] & 1) {
    auto d = proto::decode<pb::peer_rpc::KcpConnData>(in);
    if (d) round_trip(*d);
    return 0;
  }
  if (in.size() < 2) return 0;
  auto len = stream_header_length(std::span<const uint8_t, 2>(in.data(), 2));
  if (!len) return 0;
  if (*len > kMaxStreamHeader) __builtin_trap();
  const auto msg = in.subspan(2, std::min(*len, in.size() - 2));
  auto h = decode_stream_header(msg);
  if (!h) return 0;
  if (h->message_len != msg.size()) __builtin_trap();
  round_trip(h->data);
  return 0;
}
