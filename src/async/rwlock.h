// An async read-write lock: many readers or one writer. Fair: requests are
// served in arrival order, so a queued writer holds back readers that come
// after it (no writer starvation), and consecutive queued readers are let in
// together.
//
//   { auto r = co_await lock.read(); ... }    // shared
//   { auto w = co_await lock.write(); ... }   // exclusive
//
// Thread-safety: every member may be called from any thread.
// Lifetime: the lock must outlive its guards and waiters; destroying it
// aborts its waiters.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>

#include <boost/asio.hpp>

#include "async/detail/waiter.h"

namespace tessarin::async {

namespace asio = boost::asio;

class AsyncRwLock {
 public:
  template <bool Exclusive>
  class BasicGuard {
   public:
    BasicGuard(BasicGuard&& o) noexcept : l_(std::exchange(o.l_, nullptr)) {}
    BasicGuard& operator=(BasicGuard&& o) noexcept {
      if (this != &o) {
        unlock();
        l_ = std::exchange(o.l_, nullptr);
      }
      return *this;
    }
    ~BasicGuard() { unlock(); }
    void unlock() {
      if (l_) std::exchange(l_, nullptr)->release(Exclusive);
    }
    bool owns_lock() const { return l_ != nullptr; }

   private:
    friend class AsyncRwLock;
    explicit BasicGuard(AsyncRwLock* l) : l_(l) {}
    AsyncRwLock* l_;
  };
  using ReadGuard = BasicGuard<false>;
  using WriteGuard = BasicGuard<true>;

  AsyncRwLock() = default;
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;
  ~AsyncRwLock();

  asio::awaitable<ReadGuard> read();
  asio::awaitable<WriteGuard> write();
  std::optional<ReadGuard> try_read();
  std::optional<WriteGuard> try_write();

  size_t readers() const;
  bool write_locked() const;

 private:
  bool try_acquire_locked(bool exclusive);
  void release(bool exclusive);
  void grant_locked(detail::WakeGuard& g);
  asio::awaitable<void> acquire(bool exclusive);

  mutable std::mutex mu_;
  size_t readers_ = 0;
  bool writer_ = false;
  detail::WaitQueue waiters_;  // tag 1 = writer, 0 = reader
};

}  // namespace tessarin::async
