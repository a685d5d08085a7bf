// Caps the flows (NAT entries, pending connections) that peers can make a
// proxy hold: per sending peer and for the whole proxy. A slot is held by
// the flow's entry and given back when the entry goes.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace tessarin::gateway {

struct FlowCaps {
  size_t per_peer = 256;
  size_t total = 4096;
};

class FlowLimiter {
  struct State {
    explicit State(FlowCaps c) : caps(c) {}
    const FlowCaps caps;
    std::mutex mu;
    std::unordered_map<uint32_t, size_t> per_peer;  // guarded by mu
    size_t total = 0;                               // guarded by mu
    std::atomic<uint64_t> refused{0};
  };

 public:
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& o) noexcept : st_(std::move(o.st_)), peer_(o.peer_) {}
    Slot& operator=(Slot&& o) noexcept {
      if (this != &o) {
        release();
        st_ = std::move(o.st_);
        peer_ = o.peer_;
      }
      return *this;
    }
    ~Slot() { release(); }

   private:
    friend class FlowLimiter;
    Slot(std::shared_ptr<State> st, uint32_t peer) : st_(std::move(st)), peer_(peer) {}
    void release() {
      if (!st_) return;
      std::lock_guard lock(st_->mu);
      if (auto it = st_->per_peer.find(peer_); it != st_->per_peer.end() && --it->second == 0) {
        st_->per_peer.erase(it);
      }
      --st_->total;
      st_.reset();
    }
    std::shared_ptr<State> st_;
    uint32_t peer_ = 0;
  };

  explicit FlowLimiter(FlowCaps caps) : st_(std::make_shared<State>(caps)) {}

  // A slot for one more flow of `peer`; none (counted) when a cap is reached.
  std::optional<Slot> acquire(uint32_t peer) {
    std::lock_guard lock(st_->mu);
    auto& n = st_->per_peer[peer];
    if (n >= st_->caps.per_peer || st_->total >= st_->caps.total) {
      if (n == 0) st_->per_peer.erase(peer);
      st_->refused.fetch_add(1, std::memory_order_relaxed);
      return std::nullopt;
    }
    ++n;
    ++st_->total;
    return Slot(st_, peer);
  }

  size_t in_use() const {
    std::lock_guard lock(st_->mu);
    return st_->total;
  }
  size_t in_use(uint32_t peer) const {
    std::lock_guard lock(st_->mu);
    auto it = st_->per_peer.find(peer);
    return it == st_->per_peer.end() ? 0 : it->second;
  }
  uint64_t refused() const { return st_->refused.load(std::memory_order_relaxed); }

 private:
  std::shared_ptr<State> st_;
};

}  // namespace tessarin::gateway
