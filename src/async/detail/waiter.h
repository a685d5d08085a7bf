// Parking for coroutines: the building block under the mutex, lock, notifier,
// broadcast, one-shot and task-set waits.
//
// A primitive parks the calling coroutine with `park(register)`; `register`
// runs inside the suspension, takes the primitive's own lock through a
// WakeGuard, and either wakes the waiter at once or queues it in a
// WaitQueue. A waiter is completed exactly once: by the primitive or by the
// cancellation of the coroutine, whichever comes first (an atomic flag
// decides). Resuming posts to the coroutine's executor; while parked, the
// waiter keeps that executor's work count up, like any pending Asio
// operation.
//
// Resuming never happens under the primitive's lock: a primitive decides
// under its lock who wakes, and resumes them once it is released. A post
// does not always defer: while a context is torn down, a post to a strand
// that has shut down destroys the coroutine in place, and the destructors in
// its frame (a broadcast receiver leaving, a lock guard releasing) take that
// same lock.
#pragma once

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio.hpp>

namespace tessarin::async::detail {

namespace asio = boost::asio;

class Waiter {
 public:
  explicit Waiter(unsigned tag) : tag_(tag) {}

  // Completes and resumes the coroutine with `ec`; false when it was already
  // completed. Only where no primitive's lock is held (the cancellation);
  // under a lock, WakeGuard::wake() instead.
  bool complete(boost::system::error_code ec = {}) {
    if (!claim(ec)) return false;
    resume();
    return true;
  }
  bool done() const { return done_.load(std::memory_order_acquire); }
  // Free for the primitive's use (e.g. reader or writer).
  unsigned tag() const { return tag_; }

  // Set once by park() before the waiter is published.
  void arm(std::move_only_function<void(boost::system::error_code)> resume) {
    resume_ = std::move(resume);
  }

 private:
  friend class WakeGuard;
  // Marks the waiter completed with `ec`; true for the one caller that wins,
  // which then calls resume().
  bool claim(boost::system::error_code ec) {
    if (done_.exchange(true, std::memory_order_acq_rel)) return false;
    ec_ = ec;
    return true;
  }
  void resume() {
    auto resume = std::move(resume_);
    resume(ec_);
  }

  std::atomic<bool> done_{false};
  unsigned tag_;
  boost::system::error_code ec_;  // written by the winner of claim() only
  std::move_only_function<void(boost::system::error_code)> resume_;
};

// A primitive's lock for one scope, and the waiters woken under it: they are
// completed at once (who wins is decided under the lock) and resumed after
// the lock is released, when the guard goes.
class WakeGuard {
 public:
  explicit WakeGuard(std::mutex& mu) : lock_(mu) {}
  ~WakeGuard() {
    lock_.unlock();
    if (first_) first_->resume();
    for (auto& w : rest_) w->resume();
  }
  WakeGuard(const WakeGuard&) = delete;
  WakeGuard& operator=(const WakeGuard&) = delete;

  // Completes `w` with `ec`, to be resumed after unlocking; false when it was
  // already completed (cancelled).
  bool wake(std::shared_ptr<Waiter> w, boost::system::error_code ec = {}) {
    if (!w->claim(ec)) return false;
    if (!first_) {
      first_ = std::move(w);
    } else {
      rest_.push_back(std::move(w));
    }
    return true;
  }

 private:
  std::unique_lock<std::mutex> lock_;
  std::shared_ptr<Waiter> first_;  // the common single wake-up needs no allocation
  std::vector<std::shared_ptr<Waiter>> rest_;
};

// FIFO of parked waiters. Not thread-safe: the owner guards it with its lock.
// Cancelled waiters stay as tombstones until skipped or pruned.
class WaitQueue {
 public:
  WaitQueue() = default;
  WaitQueue(const WaitQueue&) = delete;
  WaitQueue& operator=(const WaitQueue&) = delete;

  void push(std::shared_ptr<Waiter> w) {
    if (q_.size() >= prune_at_) {
      std::erase_if(q_, [](const auto& x) { return x->done(); });
      prune_at_ = std::max<size_t>(kMinPrune, q_.size() * 2);
    }
    q_.push_back(std::move(w));
  }
  // The oldest pending waiter, or null.
  Waiter* front() {
    while (!q_.empty() && q_.front()->done()) q_.pop_front();
    return q_.empty() ? nullptr : q_.front().get();
  }
  bool empty() { return front() == nullptr; }

  // Takes the front waiter out and wakes it; false when it had been
  // cancelled meanwhile.
  bool wake_front(WakeGuard& g, boost::system::error_code ec = {}) {
    if (q_.empty()) return false;
    auto w = std::move(q_.front());
    q_.pop_front();
    return g.wake(std::move(w), ec);
  }
  bool wake_one(WakeGuard& g, boost::system::error_code ec = {}) {
    while (!q_.empty()) {
      if (wake_front(g, ec)) return true;
    }
    return false;
  }
  size_t wake_all(WakeGuard& g, boost::system::error_code ec = {}) {
    size_t n = 0;
    auto q = std::move(q_);
    q_.clear();
    for (auto& w : q) n += g.wake(std::move(w), ec) ? 1 : 0;
    return n;
  }

 private:
  static constexpr size_t kMinPrune = 16;
  std::deque<std::shared_ptr<Waiter>> q_;
  size_t prune_at_ = kMinPrune;
};

// Suspends the calling coroutine until its waiter is completed. Throws
// system_error(operation_aborted) when completed by cancellation (or with
// that code by the primitive, e.g. when it is destroyed). `on_cancel` runs
// after a cancellation won, for primitives whose queue must then move on; it
// may only be used by a primitive that outlives its waiters.
template <class Register>
asio::awaitable<void> park(Register reg, unsigned tag = 0,
                           std::function<void()> on_cancel = {}) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      [&reg, tag, &on_cancel](auto handler) {
        auto w = std::make_shared<Waiter>(tag);
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        // The guard travels with the handler and ends on the executor: a
        // waker on another thread must not touch the executor after its
        // post, whose owner may be gone by the time the waker goes on.
        w->arm([h = std::move(handler), work = std::move(work)](
                   boost::system::error_code ec) mutable {
          auto ex = work.get_executor();
          asio::post(ex, [h = std::move(h), work = std::move(work), ec]() mutable {
            std::move(h)(ec);
            work.reset();
          });
        });
        if (slot.is_connected()) {
          // Weak: the slot outlives the wait and must not keep the waiter.
          slot.assign([weak = std::weak_ptr<Waiter>(w),
                       on_cancel = std::move(on_cancel)](asio::cancellation_type) {
            auto w = weak.lock();
            if (w && w->complete(asio::error::operation_aborted) && on_cancel) on_cancel();
          });
        }
        reg(std::move(w));
      },
      asio::use_awaitable);
}

// True when the calling coroutine has been cancelled. A primitive checks it
// after a successful wake-up that hands over something (a message, a
// notification) and, if so, passes the wake-up on instead of consuming it:
// the coroutine may have lost a race (e.g. to a time-out) and its result
// would be thrown away.
inline asio::awaitable<bool> cancelled() {
  auto cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() != asio::cancellation_type::none;
}

[[noreturn]] inline void throw_cancelled() {
  throw boost::system::system_error(asio::error::operation_aborted);
}

}  // namespace tessarin::async::detail
