#include "gateway/kcp_conn_data.h"

#include <variant>

#include "proto/codec.h"
#include "proto/convert.h"

namespace tessarin::gateway {

namespace ip = boost::asio::ip;

tunnel::Bytes encode_kcp_conn_data(const ip::tcp::endpoint& src, const ip::tcp::endpoint& dst) {
  pb::peer_rpc::KcpConnData m;
  m.src = proto::socket_addr_to_pb(proto::SocketAddress(src.address(), src.port()));
  m.dst = proto::socket_addr_to_pb(proto::SocketAddress(dst.address(), dst.port()));
  return tunnel::Bytes::copy_from(proto::encode_to_vec(m));
}

Result<KcpConnEnds> decode_kcp_conn_data(std::span<const uint8_t> bytes) {
  auto data = proto::decode<pb::peer_rpc::KcpConnData>(bytes);
  if (!data) return make_error("failed to decode kcp conn data: " + data.error().text());
  if (!data->dst || std::holds_alternative<std::monostate>(data->dst->ip)) {
    return make_error("failed to get dst socket from kcp conn data: " + proto::debug_text(*data));
  }
  const auto dst = proto::socket_addr_from_pb(*data->dst);
  const auto src = data->src ? proto::socket_addr_from_pb(*data->src) : proto::SocketAddress(ip::address_v4(), 0);
  KcpConnEnds out{.data = std::move(*data), .src = {src.address(), src.port()}, .dst = {dst.address(), dst.port()}};
  return out;
}

}  // namespace tessarin::gateway
