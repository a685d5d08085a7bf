#include "rpc/merger_map.h"

namespace tessarin::rpc {

std::size_t ServerMergers::peer_bytes(std::uint32_t peer) const {
  auto it = peers_.find(peer);
  return it == peers_.end() ? 0 : it->second.bytes;
}

void ServerMergers::account(std::uint32_t peer, std::size_t before, std::size_t after) {
  auto& use = peers_[peer];
  use.bytes = use.bytes - before + after;
  total_bytes_ = total_bytes_ - before + after;
}

void ServerMergers::erase(std::map<PacketMergerKey, PacketMerger>::iterator it) {
  const auto peer = it->first.from_peer_id;
  account(peer, it->second.buffered_bytes(), 0);
  mergers_.erase(it);
  auto p = peers_.find(peer);
  if (--p->second.mergers == 0) peers_.erase(p);
}

RpcResult<std::optional<RpcPacket>> ServerMergers::feed(RpcPacket piece, TimePoint now) {
  const PacketMergerKey key{piece.from_peer, piece.transaction_id};
  auto it = mergers_.find(key);
  if (it == mergers_.end()) {
    // A lone complete packet needs no state.
    if (piece.total_pieces == 0) return PacketMerger(now).feed(std::move(piece), now);
    auto& use = peers_[key.from_peer_id];
    if (use.mergers >= limits_.max_mergers_per_peer) {
      if (use.mergers == 0) peers_.erase(key.from_peer_id);
      ++refused_;
      return rpc_error(RpcError::malformed("too many requests in reassembly from this peer"));
    }
    if (mergers_.size() >= limits_.max_mergers_total) {
      if (use.mergers == 0) peers_.erase(key.from_peer_id);
      ++refused_;
      return rpc_error(RpcError::malformed("too many requests in reassembly"));
    }
    it = mergers_.emplace(key, PacketMerger(now)).first;
    ++use.mergers;
  }
  const std::size_t before = it->second.buffered_bytes();
  // Checked before storing, counting the piece in full even if it replaces one.
  const std::size_t add = piece_charge(piece);
  if (peers_[key.from_peer_id].bytes + add > limits_.max_bytes_per_peer ||
      total_bytes_ + add > limits_.max_bytes_total) {
    if (before == 0) erase(it);
    ++refused_;
    return rpc_error(RpcError::malformed("reassembly buffer limit reached"));
  }
  auto r = it->second.feed(std::move(piece), now);
  const std::size_t after = it->second.buffered_bytes();
  account(key.from_peer_id, before, after);
  // Completed (the merger emptied itself) or refused before storing anything.
  if ((!r || *r) && after == 0) erase(it);
  return r;
}

std::size_t ServerMergers::sweep(TimePoint now) {
  std::size_t n = 0;
  for (auto it = mergers_.begin(); it != mergers_.end();) {
    auto next = std::next(it);
    if (now - it->second.last_updated() >= limits_.idle_timeout) {
      erase(it);
      ++n;
    }
    it = next;
  }
  return n;
}

}  // namespace tessarin::rpc
