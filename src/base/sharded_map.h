// A hash map split into shards, each behind its own lock, whose values are
// shared records: readers take a share and use it without any lock, and a
// sweep locks one shard at a time.
//
// Thread-safety: every member may be called from any thread. Callbacks
// (make, pred, f) run with their shard locked: they must not call back into
// the map.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

namespace tessarin {

template <class K, class V, class Hash = std::hash<K>>
class ShardedMap {
 public:
  static constexpr size_t kShards = 16;
  using Ptr = std::shared_ptr<V>;
  using Map = std::unordered_map<K, Ptr, Hash>;

  // The value under `key`, or null.
  Ptr get(const K& key) const {
    const Shard& s = shard_for(key);
    std::shared_lock lock(s.mu);
    auto it = s.map.find(key);
    return it == s.map.end() ? nullptr : it->second;
  }

  // The value under `key`, created by `make()` when absent. A new share is
  // taken under the shard lock, so a sweep never removes an entry being
  // handed out.
  template <class Make>
  Ptr get_or_insert(const K& key, Make&& make) {
    Shard& s = shard_for(key);
    std::unique_lock lock(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) it = s.map.emplace(key, make()).first;
    return it->second;
  }

  void insert_or_assign(const K& key, Ptr value) {
    Shard& s = shard_for(key);
    Ptr old;  // released outside the lock
    std::unique_lock lock(s.mu);
    auto [it, inserted] = s.map.try_emplace(key, std::move(value));
    if (!inserted) {
      old = std::move(it->second);
      it->second = std::move(value);
    }
  }

  // Removes `key`; returns its value (null when absent), released by the
  // caller outside the lock.
  Ptr erase(const K& key) {
    Shard& s = shard_for(key);
    std::unique_lock lock(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) return nullptr;
    Ptr out = std::move(it->second);
    s.map.erase(it);
    return out;
  }

  // Removes the entries for which pred(key, shared value) holds; the
  // predicate sees the stored share itself, not a copy. Returns how many went.
  template <class Pred>
  size_t remove_if(Pred&& pred) {
    size_t removed = 0;
    for (Shard& s : shards_) {
      std::unique_lock lock(s.mu);
      for (auto it = s.map.begin(); it != s.map.end();) {
        if (pred(it->first, it->second)) {
          it = s.map.erase(it);
          ++removed;
        } else {
          ++it;
        }
      }
    }
    return removed;
  }

  // Gives back the table storage that a burst of short-lived keys left
  // behind, in every shard with more than `max_spare` unused buckets.
  void shrink(size_t max_spare = 0) {
    for (Shard& s : shards_) {
      std::unique_lock lock(s.mu);
      if (s.map.bucket_count() <= s.map.size() + max_spare) continue;
      if (s.map.empty()) {
        Map().swap(s.map);
      } else {
        s.map.rehash(0);
      }
    }
  }

  template <class F>
  void for_each(F&& f) const {
    for (const Shard& s : shards_) {
      std::shared_lock lock(s.mu);
      for (const auto& [k, v] : s.map) f(k, v);
    }
  }

  size_t size() const {
    return sum([](const Map& m) { return m.size(); });
  }
  // Bucket count summed over the shards.
  size_t bucket_count() const {
    return sum([](const Map& m) { return m.bucket_count(); });
  }
  // Entries plus free slots, over all shards.
  size_t capacity() const {
    return sum([](const Map& m) { return std::max(m.size(), m.bucket_count()); });
  }

 private:
  struct Shard {
    mutable std::shared_mutex mu;
    Map map;
  };

  template <class F>
  size_t sum(F f) const {
    size_t n = 0;
    for (const Shard& s : shards_) {
      std::shared_lock lock(s.mu);
      n += f(s.map);
    }
    return n;
  }

  const Shard& shard_for(const K& key) const { return shards_[shard_index(key)]; }
  Shard& shard_for(const K& key) { return shards_[shard_index(key)]; }
  static size_t shard_index(const K& key) {
    size_t h = Hash{}(key);
    h ^= h >> 29;  // the low bits also pick the map bucket; mix before taking them
    return h % kShards;
  }

  std::array<Shard, kShards> shards_;
};

}  // namespace tessarin
