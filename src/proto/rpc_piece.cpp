#include "proto/rpc_piece.h"

namespace tessarin::proto {

pb::common::RpcPacket build_rpc_piece(const RpcPacketTemplate& t, std::uint32_t total_pieces,
                                      std::uint32_t piece_idx, std::span<const std::uint8_t> body) {
  pb::common::RpcPacket p;
  p.from_peer = t.from_peer;
  p.to_peer = t.to_peer;
  p.transaction_id = t.transaction_id;
  p.is_request = t.is_request;
  p.trace_id = t.trace_id;
  p.total_pieces = total_pieces;
  p.piece_idx = piece_idx;
  p.body.assign(body.begin(), body.end());
  if (piece_idx == 0) {
    p.descriptor = t.descriptor;
    p.compression_info = t.compression_info;
  } else if (t.compression_info.algo == static_cast<std::int32_t>(pb::common::CompressionAlgoPb::None)) {
    p.descriptor = t.descriptor;
  }
  return p;
}

}  // namespace tessarin::proto
