// One wake-up slot for the single waiting task of one side of a packet ring.
// A wake that finds nobody waiting is kept as a permit, so the waiter's
// "look, register, look again" never misses a wake between the two looks.
//
// The waiting task parks on a timer of its own executor that the waker
// cancels; that keeps the parked task known to its io_context (so shutting
// the context down frees it) and works across threads.
// Thread-safety: `wake` may be called from any thread; one waiter at a time.
#pragma once

#include <mutex>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace tessarin::tunnel::detail {

class RingWaker {
 public:
  RingWaker() = default;
  RingWaker(const RingWaker&) = delete;
  RingWaker& operator=(const RingWaker&) = delete;

  void wake();
  // Waits for a wake (or takes a stored permit). False when the waiting task
  // was cancelled instead.
  boost::asio::awaitable<bool> wait();

 private:
  std::mutex mu_;
  bool permit_ = false;
  bool woken_ = false;
  boost::asio::steady_timer* parked_ = nullptr;  // guarded by mu_
};

}  // namespace tessarin::tunnel::detail
