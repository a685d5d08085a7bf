// A cached copy of a value whose owner (the configuration) lives elsewhere
// and takes its own lock, so the copy is fetched outside the cache's lock.
//
// A fetch that began before an invalidate() may carry the value the change
// replaced; the version it started from tells store() to drop it, otherwise
// that old value would stay cached until the next change.
//
// Thread-safety: none of its own; it lives inside the caller's Guarded<>
// state, and lookup() and store() run under that lock in two steps.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

namespace tessarin::node {

template <class T>
class LeaseCache {
 public:
  struct Lookup {
    std::optional<T> value;  // empty: fetch, then store() with `version`
    uint64_t version = 0;
  };

  Lookup lookup() const { return {value_, version_}; }

  // Whether `value` was kept: it is dropped when invalidate() ran since the
  // lookup that gave `version`.
  bool store(uint64_t version, std::optional<T> value) {
    if (version != version_) return false;
    value_ = std::move(value);
    return true;
  }

  // Call after the owner's value changed.
  void invalidate() {
    value_.reset();
    ++version_;
  }

  const std::optional<T>& peek() const { return value_; }

 private:
  std::optional<T> value_;
  uint64_t version_ = 0;
};

}  // namespace tessarin::node
