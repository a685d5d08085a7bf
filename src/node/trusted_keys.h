// The per-network tables of trusted public keys: written by the route
// service, read by the handshake and the foreign-network manager, and a
// network's row dropped when the node stops hosting it. Rows are replaced
// whole, so a reader keeps a consistent table while a writer swaps it.
// Thread-safe; one shard locked at a time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/sharded_map.h"

namespace tessarin::node {

struct TrustedKey {
  std::string source;
  std::optional<int64_t> expiry_unix;

  // Expired once the current Unix second reaches the expiry.
  bool expired(int64_t now_unix) const { return expiry_unix && now_unix >= *expiry_unix; }
  bool operator==(const TrustedKey&) const = default;
};
using TrustedKeyTable = std::map<std::vector<uint8_t>, TrustedKey>;

class TrustedKeyMap {
 public:
  static constexpr size_t kShards = ShardedMap<std::string, const TrustedKeyTable>::kShards;
  // A table may keep this many unused slots before a removal shrinks it.
  static constexpr size_t kMaxSpareSlots = 16;

  std::shared_ptr<const TrustedKeyTable> get(const std::string& network) const;
  void replace(const std::string& network, TrustedKeyTable table);
  // Drops the network's row, then shrinks the shards when more than
  // kMaxSpareSlots slots stand unused. Returns whether a row went.
  bool remove(const std::string& network);
  size_t size() const;
  // Entries plus free slots, over all shards.
  size_t capacity() const;

 private:
  ShardedMap<std::string, const TrustedKeyTable> rows_;
};

}  // namespace tessarin::node
