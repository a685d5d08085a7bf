// A budget of held things, per key and in total (flows per peer, pending
// handshakes per source, sockets node-wide, bytes buffered per peer): take()
// hands out a share that gives itself back when it goes, so a holder that
// ends by any path returns what it took; a share whose charge changes while
// it is held grows or shrinks in place (resize()). A fair budget also keeps
// each key to its share of the total: the total split among the keys
// holding something and one more (at least one), so that a few keys at
// their caps cannot take the room of every key that comes later. A key
// over its share keeps what it holds; it only takes no more.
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

#include "base/error.h"

namespace tessarin {

struct BudgetCaps {
  size_t per_key = std::numeric_limits<size_t>::max();
  size_t total = std::numeric_limits<size_t>::max();
  bool fair = false;
};

// Which cap refused a take.
enum class BudgetRefusal : uint8_t { Total, PerKey, Share };

// Every cap a take would pass, for a holder whose texts rank the key's cap
// first.
struct BudgetRefusals {
  bool total = false;
  bool per_key = false;
  bool share = false;  // the key's fair share (fair budgets only)
  explicit operator bool() const { return total || per_key || share; }
  // The one take() reports: the total first, then the key's cap.
  BudgetRefusal first() const {
    return total ? BudgetRefusal::Total : per_key ? BudgetRefusal::PerKey : BudgetRefusal::Share;
  }
};

template <class Key>
class Budget {
  struct State {
    explicit State(BudgetCaps c) : caps(c) {}
    const BudgetCaps caps;
    mutable std::mutex mu;
    std::map<Key, size_t> per_key;  // guarded by mu; keys holding more than nothing
    size_t total = 0;               // guarded by mu

    BudgetRefusals over_locked(const std::optional<Key>& key, size_t n) const {
      BudgetRefusals r{.total = n > caps.total - total};
      if (key) {
        auto it = per_key.find(*key);
        const size_t held = it == per_key.end() ? 0 : it->second;
        r.per_key = n > caps.per_key - std::min(held, caps.per_key);
        if (caps.fair) {
          const size_t share = fair_share_locked(held);
          r.share = n > share - std::min(held, share);
        }
      }
      return r;
    }
    size_t fair_share_locked(size_t held) const {
      // The keys holding something, this one among them, and one more.
      const size_t sharing = per_key.size() + (held == 0 ? 1 : 0) + 1;
      return std::max<size_t>(1, caps.total / sharing);
    }
    void add_locked(const std::optional<Key>& key, size_t n) {
      if (key && n > 0) per_key[*key] += n;
      total += n;
    }
    void sub_locked(const std::optional<Key>& key, size_t n) {
      if (key) {
        if (auto it = per_key.find(*key); it != per_key.end() && (it->second -= n) == 0) per_key.erase(it);
      }
      total -= n;
    }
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
    // Holds `n` from now on. Growing past a cap (the total checked first)
    // is refused and changes nothing; shrinking always succeeds. A share
    // that belongs to no budget (made empty or moved from) cannot grow.
    std::expected<void, BudgetRefusal> resize(size_t n) {
      if (n == n_) return {};
      if (!st_) fatal("a share that belongs to no budget cannot grow");
      std::lock_guard lock(st_->mu);
      if (n > n_) {
        if (auto over = st_->over_locked(key_, n - n_)) return std::unexpected(over.first());
        st_->add_locked(key_, n - n_);
      } else {
        st_->sub_locked(key_, n_ - n);
      }
      n_ = n;
      return {};
    }

   private:
    friend class Budget;
    Share(std::shared_ptr<State> st, std::optional<Key> key, size_t n)
        : st_(std::move(st)), key_(std::move(key)), n_(n) {}
    void give_back() noexcept {
      if (!st_) return;
      {
        std::lock_guard lock(st_->mu);
        st_->sub_locked(key_, n_);
      }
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
    auto s = try_take(key, n);
    if (!s) return std::unexpected(s.error().first());
    return std::move(*s);
  }
  // As take(), but a refusal names every cap the take would pass.
  std::expected<Share, BudgetRefusals> try_take(const std::optional<Key>& key, size_t n = 1) {
    std::lock_guard lock(st_->mu);
    if (auto over = st_->over_locked(key, n)) return std::unexpected(over);
    st_->add_locked(key, n);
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
  // What `key` may hold in a fair budget now (it may hold more, taken
  // while fewer keys held something).
  size_t fair_share(const Key& key) const {
    std::lock_guard lock(st_->mu);
    auto it = st_->per_key.find(key);
    return st_->fair_share_locked(it == st_->per_key.end() ? 0 : it->second);
  }
  // Keys holding more than nothing.
  size_t keys() const {
    std::lock_guard lock(st_->mu);
    return st_->per_key.size();
  }

 private:
  std::shared_ptr<State> st_;
};

}  // namespace tessarin
