#include "rpc/frame.h"

#include <algorithm>

#include "proto/codec.h"

namespace tessarin::rpc {

namespace {

template <class Frame>
RpcResult<Frame> open_frame(const RpcPacket& merged) {
  std::span<const std::uint8_t> body = merged.body;
  Bytes plain;
  if (merged.compression_info) {
    auto d = decompress_rpc_body(body, clamp_algo(merged.compression_info->algo));
    if (!d) return rpc_error(RpcError::ExecutionError{std::move(d.error())});
    plain = std::move(*d);
    body = plain;
  }
  auto frame = Frame::decode(body);
  if (!frame) return rpc_error(RpcError::DecodeError{std::move(frame.error())});
  return std::move(*frame);
}

}  // namespace

RpcResult<pb::common::RpcRequest> open_request_frame(const RpcPacket& merged) {
  return open_frame<pb::common::RpcRequest>(merged);
}

RpcResult<pb::common::RpcResponse> open_response_frame(const RpcPacket& merged) {
  return open_frame<pb::common::RpcResponse>(merged);
}

RpcResult<std::vector<tunnel::ZCPacket>> build_response_pieces(const RpcPacket& request,
                                                               const pb::common::RpcResponse& response) {
  const std::int32_t accepted = request.compression_info ? clamp_algo(request.compression_info->accepted_algo) : 0;
  auto encoded = response.encode_to_vec();
  auto body = compress_rpc_body(encoded, accepted);
  if (!body) return rpc_error(RpcError::ExecutionError{std::move(body.error())});
  RpcPacketInfo info;
  info.from_peer = request.to_peer;
  info.to_peer = request.from_peer;
  info.transaction_id = request.transaction_id;
  if (request.descriptor) info.descriptor = *request.descriptor;
  info.body = body->first;
  info.is_request = false;
  info.trace_id = request.trace_id;
  info.compression_info.algo = body->second;
  info.compression_info.accepted_algo = kAlgoZstd;
  return build_rpc_pieces(info);
}

std::chrono::milliseconds clamp_handler_timeout(std::int32_t timeout_ms, std::chrono::milliseconds cap) {
  if (timeout_ms < 0) return cap;
  return std::min(std::chrono::milliseconds(timeout_ms), cap);
}

}  // namespace tessarin::rpc
