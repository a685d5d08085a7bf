#include "rpc/packet.h"

#include <algorithm>

#include "base/log.h"
#include "proto/codec.h"
#include "tunnel/packet/compressor.h"

TESSARIN_LOGGER("tessarin::proto::rpc_impl::packet")

namespace tessarin::rpc {

namespace {

std::size_t varint_len(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Body bytes that fit beside `meta` bytes of metadata in one piece.
std::size_t body_share(std::size_t meta) {
  std::size_t room = kMaxPieceEncodedLen - meta;
  std::size_t overhead = 1 + varint_len(room);
  return room > overhead ? room - overhead : 0;
}

tunnel::ZCPacket wrap_piece(const RpcPacket& piece, bool is_request) {
  std::size_t len = proto::encoded_len(piece);
  auto pkt = tunnel::ZCPacket::new_with_payload_len(len);
  proto::encode_raw(RpcPacket::message_info(), &piece, pkt.mut_payload().data());
  pkt.fill_peer_manager_hdr(piece.from_peer, piece.to_peer,
                            is_request ? tunnel::PacketType::RpcReq : tunnel::PacketType::RpcResp);
  return pkt;
}

}  // namespace

RpcResult<std::vector<tunnel::ZCPacket>> build_rpc_pieces(const RpcPacketInfo& info) {
  std::vector<tunnel::ZCPacket> out;
  const auto body = info.body;
  if (body.empty()) {
    out.push_back(wrap_piece(proto::build_rpc_piece(info, 1, 0, {}), info.is_request));
    return out;
  }
  const std::size_t first_meta = proto::encoded_len(proto::build_rpc_piece(info, UINT32_MAX, 0, {}));
  const std::size_t later_meta =
      proto::encoded_len(proto::build_rpc_piece(info, UINT32_MAX, UINT32_MAX, {}));
  if (first_meta >= kMaxPieceMetadataLen || (body.size() > body_share(first_meta) &&
                                             later_meta >= kMaxPieceMetadataLen)) {
    logger().warn("rpc metadata exceeds udp payload budget; base_encoded_len_without_body={} max_encoded_len={}",
                  std::max(first_meta, later_meta), kMaxPieceEncodedLen);
    return rpc_error(RpcError::execution("rpc metadata exceeds udp payload budget"));
  }
  // Shares first, so total_pieces is known before any piece is built.
  std::vector<std::pair<std::size_t, std::size_t>> shares;  // (offset, length)
  for (std::size_t off = 0; off < body.size();) {
    std::size_t share = body_share(shares.empty() ? first_meta : later_meta);
    share = std::max<std::size_t>(1, std::min(share, body.size() - off));
    shares.emplace_back(off, share);
    off += share;
  }
  const auto total = static_cast<std::uint32_t>(shares.size());
  out.reserve(shares.size());
  for (std::uint32_t k = 0; k < total; ++k) {
    auto [off, len] = shares[k];
    out.push_back(wrap_piece(proto::build_rpc_piece(info, total, k, body.subspan(off, len)), info.is_request));
  }
  return out;
}

Result<std::pair<Bytes, std::int32_t>> compress_rpc_body(std::span<const std::uint8_t> body,
                                                         std::int32_t algo) {
  auto a = tunnel::compression_algo_from_pb(algo);
  tunnel::CompressorAlgo use = a ? *a : tunnel::CompressorAlgo::None;
  if (use == tunnel::CompressorAlgo::None) return std::pair{Bytes(body.begin(), body.end()), kAlgoNone};
  auto c = tunnel::compress(body, use);
  if (!c) return std::unexpected(std::move(c.error()));
  if (c->size() >= body.size()) return std::pair{Bytes(body.begin(), body.end()), kAlgoNone};
  auto s = c->span();
  return std::pair{Bytes(s.begin(), s.end()), kAlgoZstd};
}

Result<Bytes> decompress_rpc_body(std::span<const std::uint8_t> body, std::int32_t algo) {
  auto a = tunnel::compression_algo_from_pb(algo);
  if (!a) return std::unexpected(std::move(a.error()));
  if (*a == tunnel::CompressorAlgo::None) return Bytes(body.begin(), body.end());
  auto d = tunnel::decompress(body, *a);
  if (!d) return std::unexpected(std::move(d.error()));
  auto s = d->span();
  return Bytes(s.begin(), s.end());
}

std::size_t piece_charge(const RpcPacket& piece) { return proto::encoded_len(piece) + kPieceOverhead; }

void PacketMerger::reset() {
  open_ = false;
  total_ = 0;
  pieces_.clear();
  bytes_ = 0;
  charged_ = 0;
}

RpcResult<std::optional<RpcPacket>> PacketMerger::feed(RpcPacket piece, TimePoint now) {
  const std::uint32_t total = piece.total_pieces;
  const std::uint32_t idx = piece.piece_idx;
  if (total == 0) {
    if (idx == 0) return std::optional<RpcPacket>(std::move(piece));
    return rpc_error(RpcError::malformed("total_pieces is invalid: " + std::to_string(total)));
  }
  if (idx == 0 && !piece.descriptor) return rpc_error(RpcError::malformed("descriptor is missing"));
  if (total > kMaxTotalPieces)
    return rpc_error(RpcError::malformed("total_pieces is invalid: " + std::to_string(total)));
  if (idx >= total) return rpc_error(RpcError::malformed("piece_idx >= total_pieces"));

  const bool same = open_ && transaction_id_ == piece.transaction_id && from_peer_ == piece.from_peer;
  // Bytes held after this piece, for the frame cap, before anything changes.
  std::size_t kept = same ? bytes_ : 0;
  std::size_t kept_charge = same ? charged_ : 0;
  if (same) {
    auto drop = [&](const Stored& s) {
      kept -= s.piece.body.size();
      kept_charge -= s.charge;
    };
    for (auto it = pieces_.lower_bound(total); it != pieces_.end(); ++it) drop(it->second);
    if (auto it = pieces_.find(idx); it != pieces_.end() && idx < total) drop(it->second);
  }
  if (kept + piece.body.size() > kMaxFrameBytes)
    return rpc_error(RpcError::malformed("frame exceeds " + std::to_string(kMaxFrameBytes) + " bytes"));

  if (!same) {
    logger().trace("got first piece rpc_packet={}", piece.debug_text());
    reset();
    open_ = true;
    transaction_id_ = piece.transaction_id;
    from_peer_ = piece.from_peer;
  }
  total_ = total;
  pieces_.erase(pieces_.lower_bound(total), pieces_.end());
  bytes_ = kept + piece.body.size();
  const std::size_t charge = piece_charge(piece);
  charged_ = kept_charge + charge;
  pieces_.insert_or_assign(idx, Stored{std::move(piece), charge});
  last_updated_ = now;
  if (pieces_.size() < total_) return std::optional<RpcPacket>();

  Bytes body;
  body.reserve(bytes_);
  for (auto& [i, s] : pieces_) body.insert(body.end(), s.piece.body.begin(), s.piece.body.end());
  RpcPacket merged = std::move(pieces_.begin()->second.piece);
  merged.body = std::move(body);
  merged.total_pieces = 1;
  merged.piece_idx = 0;
  reset();
  return std::optional<RpcPacket>(std::move(merged));
}

std::string_view to_string(DropReason r) {
  switch (r) {
    case DropReason::Malformed: return "malformed";
    case DropReason::Unauthenticated: return "unauthenticated";
    case DropReason::Unexpected: return "unexpected";
    case DropReason::Overloaded: return "overloaded";
    case DropReason::kCount: break;
  }
  return "unknown";
}

std::optional<RpcPacket> accept_piece(const tunnel::ZCPacket& pkt, bool want_request, RpcDropCounters& drops,
                                      spdlog::logger& log) {
  auto hdr = pkt.try_peer_manager_header();
  if (!hdr) {
    drops.add(DropReason::Malformed);
    return std::nullopt;
  }
  auto piece = RpcPacket::decode(pkt.payload());
  if (!piece) {
    drops.add(DropReason::Malformed);
    log.trace("Failed to decode packet err={}", piece.error().text());
    return std::nullopt;
  }
  if (piece->is_request != want_request) {
    drops.add(DropReason::Unexpected);
    log.trace("Received non-{} packet packet={}", want_request ? "request" : "response", piece->debug_text());
    return std::nullopt;
  }
  if (piece->from_peer != hdr->from_peer_id() || piece->to_peer != hdr->to_peer_id()) {
    drops.add(DropReason::Unauthenticated);
    log.trace("rpc piece peers differ from packet header, dropped");
    return std::nullopt;
  }
  return std::move(*piece);
}

}  // namespace tessarin::rpc
