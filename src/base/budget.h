// A budget of held things, per key and in total (flows per peer, pending
// handshakes per source, sockets node-wide): take() hands out a share that
// gives itself back when it goes, so a holder that ends by any path returns
// what it took.
//
// Thread-safety: every member may be called from any thread. A share may
// outlive its budget (it holds the count, not the budget).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tessarin {

struct BudgetCaps {
  size_t per_key = std::numeric_limits<size_t>::max();
  size_t total = std::numeric_limits<size_t>::max();
};

// Which cap refused a take.
enum class BudgetRefusal : uint8_t { Total, PerKey };

template <class Key>
class Budget {
  struct State {
    explicit State(BudgetCaps c) : caps(c) {}
    const BudgetCaps caps;
    mutable std::mutex mu;
    std::map<Key, size_t> per_key;  // guarded by mu; keys holding a share
    size_t total = 0;               // guarded by mu
  };

 public:
  class Share {
   public:
    Share() = default;
    Share(Share&& o) noexcept : st_(std::move(o.st_)), key_(std::move(o.key_)), n_(std::exchange(o.n_, 0)) {}
    Share& operator=(Share&& o) noexcept {
      if (this != &o) {
        give_back();
        st_ = std::move(o.st_);
        key_ = std::move(o.key_);
        n_ = std::exchange(o.n_, 0);
      }
      return *this;
    }
    ~Share() { give_back(); }
    size_t size() const { return n_; }

   private:
    friend class Budget;
    Share(std::shared_ptr<State> st, std::optional<Key> key, size_t n)
        : st_(std::move(st)), key_(std::move(key)), n_(n) {}
    void give_back() noexcept {
      if (!st_) return;
      std::lock_guard lock(st_->mu);
      if (key_) {
        if (auto it = st_->per_key.find(*key_); it != st_->per_key.end() && (it->second -= n_) == 0) {
          st_->per_key.erase(it);
        }
      }
      st_->total -= n_;
      st_.reset();
      n_ = 0;
    }
    std::shared_ptr<State> st_;
    std::optional<Key> key_;
    size_t n_ = 0;
  };

  explicit Budget(BudgetCaps caps) : st_(std::make_shared<State>(caps)) {}
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;

  // `n` more for `key` (none: counted in the total only). The total is
  // checked first; a refusal takes nothing.
  std::expected<Share, BudgetRefusal> take(const std::optional<Key>& key, size_t n = 1) {
    std::lock_guard lock(st_->mu);
    if (n > st_->caps.total - st_->total) return std::unexpected(BudgetRefusal::Total);
    if (key) {
      auto it = st_->per_key.find(*key);
      const size_t held = it == st_->per_key.end() ? 0 : it->second;
      if (n > st_->caps.per_key - std::min(held, st_->caps.per_key)) return std::unexpected(BudgetRefusal::PerKey);
      if (it == st_->per_key.end()) {
        st_->per_key.emplace(*key, n);
      } else {
        it->second += n;
      }
    }
    st_->total += n;
    return Share(st_, key, n);
  }

  const BudgetCaps& caps() const { return st_->caps; }
  size_t used() const {
    std::lock_guard lock(st_->mu);
    return st_->total;
  }
  size_t used(const Key& key) const {
    std::lock_guard lock(st_->mu);
    auto it = st_->per_key.find(key);
    return it == st_->per_key.end() ? 0 : it->second;
  }
  // Keys holding a share.
  size_t keys() const {
    std::lock_guard lock(st_->mu);
    return st_->per_key.size();
  }

 private:
  std::shared_ptr<State> st_;
};

}  // namespace tessarin
