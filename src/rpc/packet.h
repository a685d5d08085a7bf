// Cutting an RPC frame into pieces that each fit one peer packet, merging the
// pieces of one transaction back into the frame, and compressing frame
// bodies. No I/O: the merger takes `now` from its owner.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <atomic>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <spdlog/logger.h>

#include "pb/common.pb.h"
#include "rpc/error.h"
#include "proto/rpc_piece.h"
#include "base/reason_counters.h"
#include "tunnel/packet/packet.h"

namespace tessarin::rpc {

using pb::common::RpcPacket;
using RpcPacketInfo = proto::RpcPacketTemplate;
using TimePoint = std::chrono::steady_clock::time_point;

// Encoded size budget of one piece within a UDP payload.
inline constexpr std::size_t kMaxPieceEncodedLen = 1248;
// A piece whose metadata reaches this leaves no room for a body byte.
inline constexpr std::size_t kMaxPieceMetadataLen = 1246;
inline constexpr std::uint32_t kMaxTotalPieces = 32768;
// A frame never decompresses past this, so its pieces need not either.
inline constexpr std::size_t kMaxFrameBytes = 16 * 1024 * 1024;

inline constexpr std::int32_t kAlgoInvalid = 0;
inline constexpr std::int32_t kAlgoNone = 1;
inline constexpr std::int32_t kAlgoZstd = 2;

// Peer packets of one frame, piece 0 first. Fails, sending nothing, when the
// metadata alone leaves no room for the body in a piece (a frame cut into
// 1-byte pieces would be refused by the receiver or flood it).
RpcResult<std::vector<tunnel::ZCPacket>> build_rpc_pieces(const RpcPacketInfo& info);

// Number outside 0..2 (negative included) counts as 0.
inline std::int32_t clamp_algo(std::int32_t algo) { return algo >= 0 && algo <= 2 ? algo : 0; }

// The new body and the algorithm actually applied (None when asked for
// anything but Zstd or when compression does not shrink the body).
Result<std::pair<Bytes, std::int32_t>> compress_rpc_body(std::span<const std::uint8_t> body,
                                                         std::int32_t algo);
// "Invalid CompressionAlgoPb" for any number other than 1 and 2.
Result<Bytes> decompress_rpc_body(std::span<const std::uint8_t> body, std::int32_t algo);

// Why a receive loop dropped a piece.
enum class DropReason : std::uint8_t {
  Malformed,        // not an RpcPacket, or refused by a merger
  Unauthenticated,  // piece's peers differ from the packet's
  Unexpected,       // wrong direction, no waiting call, no descriptor
  Overloaded,       // a handler or reassembly cap reached
  kCount,
};
std::string_view to_string(DropReason r);

// Drops counted by the receive loops, by reason; the named fields are the
// counters of their reasons, kept for existing readers.
struct RpcDropCounters : ReasonCounters<DropReason, size_t(DropReason::kCount)> {
  const std::atomic<std::uint64_t>& malformed = at(DropReason::Malformed);
  const std::atomic<std::uint64_t>& unauthenticated = at(DropReason::Unauthenticated);
  const std::atomic<std::uint64_t>& unexpected = at(DropReason::Unexpected);
  const std::atomic<std::uint64_t>& overloaded = at(DropReason::Overloaded);
};

// The piece a peer packet from the transport carries, when it is one going
// the wanted way (requests to a server, responses to a client) and names the
// peers the packet header names: the header's ids are what the transport
// vouches for. Anything else is counted in `drops`, logged on `log`, and
// yields nothing.
std::optional<RpcPacket> accept_piece(const tunnel::ZCPacket& pkt, bool want_request, RpcDropCounters& drops,
                                      spdlog::logger& log);

// The same for an item of the receive stream; a packet the tunnel refused
// (oversized, say) is one more malformed drop, not a log line.
inline std::optional<RpcPacket> accept_piece(const tunnel::TunnelResult<tunnel::ZCPacket>& item, bool want_request,
                                             RpcDropCounters& drops, spdlog::logger& log) {
  if (!item) {
    drops.add(DropReason::Malformed);
    log.trace("Failed to receive packet err={}", item.error().debug_string());
    return std::nullopt;
  }
  return accept_piece(*item, want_request, drops, log);
}

// Bookkeeping of one stored piece beyond its encoded bytes: the decoded
// struct, its map node and the heap blocks of its fields.
inline constexpr std::size_t kPieceOverhead = sizeof(RpcPacket) + 128;

// What holding `piece` in a merger costs: its encoded size (descriptor and
// trace fields included, not only the body) plus kPieceOverhead.
std::size_t piece_charge(const RpcPacket& piece);

// Reassembly state of one transaction's pieces. Pieces are kept sparsely, so
// a peer announcing many pieces costs only what it actually sends, and never
// more than kMaxFrameBytes of body.
class PacketMerger {
 public:
  explicit PacketMerger(TimePoint now) : last_updated_(now) {}

  // The merged packet once every piece is in, nullopt while incomplete, or
  // MalformatRpcPacket (the state is then unchanged). After completing, the
  // merger is empty again.
  RpcResult<std::optional<RpcPacket>> feed(RpcPacket piece, TimePoint now);

  TimePoint last_updated() const { return last_updated_; }
  // The piece_charge() of every stored piece; what owners cap.
  std::size_t buffered_bytes() const { return charged_; }

 private:
  struct Stored {
    RpcPacket piece;
    std::size_t charge = 0;
  };
  void reset();

  bool open_ = false;  // a transaction has started
  std::uint32_t from_peer_ = 0;
  std::int64_t transaction_id_ = 0;
  std::uint32_t total_ = 0;
  std::map<std::uint32_t, Stored> pieces_;
  std::size_t bytes_ = 0;    // body bytes, for the frame cap
  std::size_t charged_ = 0;
  TimePoint last_updated_;
};

}  // namespace tessarin::rpc
