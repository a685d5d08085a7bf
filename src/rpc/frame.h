// The server's per-request steps that need no I/O: opening a merged request
// frame and turning a response into the pieces that answer it.
#pragma once

#include <chrono>
#include <vector>

#include "pb/common.pb.h"
#include "rpc/packet.h"

namespace tessarin::rpc {

// Decompresses (when the frame says it is compressed) and decodes the
// RpcRequest of a merged request packet.
RpcResult<pb::common::RpcRequest> open_request_frame(const RpcPacket& merged);
// The same for the RpcResponse of a merged answer.
RpcResult<pb::common::RpcResponse> open_response_frame(const RpcPacket& merged);

// Pieces of the response to `request` (peers swapped, same transaction,
// descriptor and trace id), compressed with what the requester accepts.
RpcResult<std::vector<tunnel::ZCPacket>> build_response_pieces(const RpcPacket& request,
                                                               const pb::common::RpcResponse& response);

// How long a handler may run for a request's timeout_ms: a peer cannot make
// it run forever (negative) or for longer than `cap`.
std::chrono::milliseconds clamp_handler_timeout(std::int32_t timeout_ms, std::chrono::milliseconds cap);

}  // namespace tessarin::rpc
