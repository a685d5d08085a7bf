// The server's reassembly state for requests whose pieces are still arriving,
// bounded so that no peer can make it grow without limit: stored pieces are
// charged their piece_charge() per peer and in total, and open transactions
// are capped per peer and in total (each merger holds its shares of both
// budgets). No I/O.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>

#include "base/budget.h"
#include "rpc/packet.h"

namespace tessarin::rpc {

struct MergerLimits {
  std::size_t max_bytes_per_peer = 8 * 1024 * 1024;
  std::size_t max_bytes_total = 64 * 1024 * 1024;
  std::size_t max_mergers_per_peer = 256;
  std::size_t max_mergers_total = 4096;
  // A merger that has taken no piece for this long is dropped by sweep().
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(10);
};

struct PacketMergerKey {
  std::uint32_t from_peer_id = 0;
  std::int64_t transaction_id = 0;
  auto operator<=>(const PacketMergerKey&) const = default;
};

class ServerMergers {
 public:
  explicit ServerMergers(MergerLimits limits = {});

  // As PacketMerger::feed; refuses (MalformatRpcPacket) a piece that would
  // take its peer or the whole map over a limit, and counts the refusal. A completed request leaves
  // the map.
  RpcResult<std::optional<RpcPacket>> feed(RpcPacket piece, TimePoint now);
  // Drops mergers idle for idle_timeout or longer; returns how many.
  std::size_t sweep(TimePoint now);

  std::size_t size() const { return mergers_.size(); }
  std::size_t total_bytes() const { return bytes_.used(); }
  std::size_t peer_bytes(std::uint32_t peer) const { return bytes_.used(peer); }
  // Pieces refused because a limit was reached.
  std::uint64_t refused() const { return refused_; }

 private:
  struct Entry {
    PacketMerger merger;
    Budget<std::uint32_t>::Share slot;   // one of its peer's mergers
    Budget<std::uint32_t>::Share bytes;  // its merger's buffered_bytes()
  };

  MergerLimits limits_;
  // Mergers and their stored bytes, per peer and in total.
  Budget<std::uint32_t> slots_;
  Budget<std::uint32_t> bytes_;
  std::map<PacketMergerKey, Entry> mergers_;
  std::uint64_t refused_ = 0;
};

}  // namespace tessarin::rpc
