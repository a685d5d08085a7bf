// An async mutex: lock() suspends the coroutine instead of the thread.
// First come, first served: a waiter that queued first gets the lock first,
// and unlock() hands the lock straight to it.
//
//   auto guard = co_await mutex.lock();   // released when guard goes away
//
// Thread-safety: every member may be called from any thread; a guard may be
// released on another thread than the one that took it.
// Lifetime: the mutex must outlive its guards and waiters; destroying it
// aborts its waiters.
#pragma once

#include <mutex>
#include <optional>

#include <boost/asio.hpp>

#include "async/detail/waiter.h"

namespace tessarin::async {

namespace asio = boost::asio;

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    // Releases early; the guard then holds nothing.
    void unlock() {
      if (m_) std::exchange(m_, nullptr)->unlock();
    }
    bool owns_lock() const { return m_ != nullptr; }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    AsyncMutex* m_;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;
  ~AsyncMutex();

  asio::awaitable<Guard> lock();
  // Succeeds only when the mutex is free and nobody is queued.
  std::optional<Guard> try_lock();
  bool is_locked() const;

 private:
  void unlock();

  mutable std::mutex mu_;
  bool locked_ = false;
  detail::WaitQueue waiters_;
};

}  // namespace tessarin::async
