// A hash map split into shards, each behind its own mutex, whose values are
// shared records. The registries use it so a sweep locks one shard at a time.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace tessarin::node {

template <class K, class V, class Hash = std::hash<K>>
class ShardedMap {
 public:
  static constexpr size_t kShards = 16;
  using Map = std::unordered_map<K, std::shared_ptr<V>, Hash>;

  // The value under `key`, created by `make()` when absent. A new share is
  // taken under the shard lock, so a sweep never removes an entry being
  // handed out.
  template <class Make>
  std::shared_ptr<V> get_or_insert(const K& key, Make&& make) {
    Shard& s = shard_for(key);
    std::lock_guard lock(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) it = s.map.emplace(key, make()).first;
    return it->second;
  }

  size_t size() const {
    size_t n = 0;
    for (const Shard& s : shards_) {
      std::lock_guard lock(s.mu);
      n += s.map.size();
    }
    return n;
  }

  // Removes the entries for which pred(key, shared value) holds; the
  // predicate runs with the shard locked. Returns how many went.
  template <class Pred>
  size_t remove_if(Pred&& pred) {
    size_t removed = 0;
    for (Shard& s : shards_) {
      std::lock_guard lock(s.mu);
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

  // Gives back table storage that a burst of short-lived keys left behind.
  void shrink() {
    for (Shard& s : shards_) {
      std::lock_guard lock(s.mu);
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
      std::lock_guard lock(s.mu);
      for (const auto& [k, v] : s.map) f(k, v);
    }
  }

  // Bucket count summed over the shards (for tests of shrink()).
  size_t bucket_count() const {
    size_t n = 0;
    for (const Shard& s : shards_) {
      std::lock_guard lock(s.mu);
      n += s.map.bucket_count();
    }
    return n;
  }

 private:
  struct Shard {
    mutable std::mutex mu;
    Map map;
  };
  Shard& shard_for(const K& key) {
    size_t h = Hash{}(key);
    h ^= h >> 29;  // the low bits also pick the map bucket; mix before taking them
    return shards_[h % kShards];
  }

  std::array<Shard, kShards> shards_;
};

}  // namespace tessarin::node
