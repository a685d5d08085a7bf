// Caps the flows (NAT entries, pending connections) that peers can make a
// proxy hold: per sending peer and for the whole proxy. A slot is held by
// the flow's entry and given back when the entry goes.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "base/budget.h"

namespace tessarin::gateway {

struct FlowCaps {
  size_t per_peer = 256;
  size_t total = 4096;
};

class FlowLimiter {
 public:
  using Slot = Budget<uint32_t>::Share;

  explicit FlowLimiter(FlowCaps caps) : budget_({.per_key = caps.per_peer, .total = caps.total}) {}

  // A slot for one more flow of `peer`; none (counted) when a cap is reached.
  std::optional<Slot> acquire(uint32_t peer) {
    auto slot = budget_.take(peer);
    if (!slot) {
      refused_.fetch_add(1, std::memory_order_relaxed);
      return std::nullopt;
    }
    return std::move(*slot);
  }

  size_t in_use() const { return budget_.used(); }
  size_t in_use(uint32_t peer) const { return budget_.used(peer); }
  uint64_t refused() const { return refused_.load(std::memory_order_relaxed); }

 private:
  Budget<uint32_t> budget_;
  std::atomic<uint64_t> refused_{0};
};

}  // namespace tessarin::gateway
