#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "node/lease_cache.h"

namespace tessarin::node {
namespace {

// A reader that misses does lookup, fetch from the owner, store; a writer
// changes the owner's value, then invalidates. Each case is one order in
// which two threads can interleave those steps; whatever stays cached must
// be the owner's current value.
TEST(LeaseCacheTest, AFetchOverlappingAChangeNeverStaysCached) {
  enum Step { kLookup, kFetch, kStore, kChange, kInvalidate };
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::optional<int> cached_after;
  };
  const std::vector<Case> cases = {
      {"read before the change", {kLookup, kFetch, kStore, kChange, kInvalidate}, std::nullopt},
      {"old value stored after the invalidation", {kLookup, kFetch, kChange, kInvalidate, kStore}, std::nullopt},
      {"old value stored between change and invalidation", {kLookup, kFetch, kChange, kStore, kInvalidate},
       std::nullopt},
      {"lookup before, fetch after the change", {kLookup, kChange, kInvalidate, kFetch, kStore}, std::nullopt},
      {"lookup between change and invalidation", {kChange, kLookup, kFetch, kStore, kInvalidate}, std::nullopt},
      {"read after the change", {kChange, kInvalidate, kLookup, kFetch, kStore}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int owner = 1;
    LeaseCache<int> cache;
    uint64_t ticket = 0;
    int fetched = 0;
    for (Step s : c.steps) {
      switch (s) {
        case kLookup: {
          auto l = cache.lookup();
          ASSERT_FALSE(l.value);
          ticket = l.version;
          break;
        }
        case kFetch:
          fetched = owner;
          break;
        case kStore:
          cache.store(ticket, fetched);
          break;
        case kChange:
          owner = 2;
          break;
        case kInvalidate:
          cache.invalidate();
          break;
      }
    }
    EXPECT_EQ(cache.peek(), c.cached_after);
    if (cache.peek()) {
      EXPECT_EQ(*cache.peek(), owner);
    }
  }
}

}  // namespace
}  // namespace tessarin::node
