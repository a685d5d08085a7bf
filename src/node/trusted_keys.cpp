#include "node/trusted_keys.h"

#include <functional>
#include <mutex>

namespace tessarin::node {

TrustedKeyMap::Shard& TrustedKeyMap::shard_for(const std::string& network) const {
  return shards_[std::hash<std::string>{}(network) % kShards];
}

std::shared_ptr<const TrustedKeyTable> TrustedKeyMap::get(const std::string& network) const {
  Shard& s = shard_for(network);
  std::shared_lock lock(s.mu);
  auto it = s.map.find(network);
  return it == s.map.end() ? nullptr : it->second;
}

void TrustedKeyMap::replace(const std::string& network, TrustedKeyTable table) {
  auto row = std::make_shared<const TrustedKeyTable>(std::move(table));
  Shard& s = shard_for(network);
  std::unique_lock lock(s.mu);
  s.map.insert_or_assign(network, std::move(row));
}

size_t TrustedKeyMap::size() const {
  size_t n = 0;
  for (const Shard& s : shards_) {
    std::shared_lock lock(s.mu);
    n += s.map.size();
  }
  return n;
}

size_t TrustedKeyMap::capacity() const {
  size_t n = 0;
  for (const Shard& s : shards_) {
    std::shared_lock lock(s.mu);
    n += std::max(s.map.size(), s.map.bucket_count());
  }
  return n;
}

bool TrustedKeyMap::remove(const std::string& network) {
  bool removed = false;
  Row dropped;  // released outside the lock
  {
    Shard& s = shard_for(network);
    std::unique_lock lock(s.mu);
    auto it = s.map.find(network);
    if (it != s.map.end()) {
      dropped = std::move(it->second);
      s.map.erase(it);
      removed = true;
    }
  }
  if (capacity() > size() + kMaxSpareSlots) {
    for (Shard& s : shards_) {
      std::unique_lock lock(s.mu);
      if (s.map.empty()) {
        decltype(s.map)().swap(s.map);
      } else {
        s.map.rehash(0);
      }
    }
  }
  return removed;
}

}  // namespace tessarin::node
