#include "rpc/merger_map.h"

namespace tessarin::rpc {

ServerMergers::ServerMergers(MergerLimits limits)
    : limits_(limits),
      slots_({.per_key = limits.max_mergers_per_peer, .total = limits.max_mergers_total}),
      bytes_({.per_key = limits.max_bytes_per_peer, .total = limits.max_bytes_total}) {}

RpcResult<std::optional<RpcPacket>> ServerMergers::feed(RpcPacket piece, TimePoint now) {
  const PacketMergerKey key{piece.from_peer, piece.transaction_id};
  auto it = mergers_.find(key);
  if (it == mergers_.end()) {
    // A lone complete packet needs no state.
    if (piece.total_pieces == 0) return PacketMerger(now).feed(std::move(piece), now);
    auto slot = slots_.try_take(key.from_peer_id);
    if (!slot) {
      ++refused_;
      // The peer's own cap names it, even when the map is full as well.
      return rpc_error(RpcError::malformed(slot.error().per_key ? "too many requests in reassembly from this peer"
                                                                : "too many requests in reassembly"));
    }
    // Nothing charged yet, which no cap refuses.
    auto bytes = bytes_.take(key.from_peer_id, 0);
    it = mergers_.emplace(key, Entry{PacketMerger(now), std::move(*slot), std::move(*bytes)}).first;
  }
  Entry& e = it->second;
  const std::size_t before = e.bytes.size();
  // Checked before storing, counting the piece in full even if it replaces one.
  if (!e.bytes.resize(before + piece_charge(piece))) {
    if (before == 0) mergers_.erase(it);
    ++refused_;
    return rpc_error(RpcError::malformed("reassembly buffer limit reached"));
  }
  auto r = e.merger.feed(std::move(piece), now);
  const std::size_t after = e.merger.buffered_bytes();
  (void)e.bytes.resize(after);  // at most what was checked: a shrink
  // Completed (the merger emptied itself) or refused before storing anything.
  if ((!r || *r) && after == 0) mergers_.erase(it);
  return r;
}

std::size_t ServerMergers::sweep(TimePoint now) {
  return std::erase_if(mergers_,
                       [&](const auto& m) { return now - m.second.merger.last_updated() >= limits_.idle_timeout; });
}

}  // namespace tessarin::rpc
