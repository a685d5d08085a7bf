// One piece of an RPC frame, built from what all pieces of the frame share.
#pragma once

#include <cstdint>
#include <span>

#include "pb/common.pb.h"

namespace tessarin::proto {

struct RpcPacketTemplate {
  std::uint32_t from_peer = 0;
  std::uint32_t to_peer = 0;
  std::int64_t transaction_id = 0;
  pb::common::RpcDescriptor descriptor;
  std::span<const std::uint8_t> body;  // the whole frame body; borrowed
  bool is_request = false;
  std::int32_t trace_id = 0;
  pb::common::RpcCompressionInfo compression_info;
};

// Piece 0 carries the descriptor and the compression info; later pieces carry
// the descriptor only when the body is not compressed (algo None).
pb::common::RpcPacket build_rpc_piece(const RpcPacketTemplate& t, std::uint32_t total_pieces,
                                      std::uint32_t piece_idx, std::span<const std::uint8_t> body);

}  // namespace tessarin::proto
