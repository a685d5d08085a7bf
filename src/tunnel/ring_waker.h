// One wake-up slot for the single waiting task of one side of a packet ring.
// A wake that finds nobody waiting is kept as a permit, so the waiter's
// "look, register, look again" never misses a wake between the two looks.
//
// The parked task's completion handler is stored here and posted by the wake:
// no timer and no allocation per wait, and a wake that finds the permit
// already set costs one atomic load, so a producer pushing a batch pays for
// one wake-up. Parked handlers are known to a service of their execution
// context, which destroys them when the context shuts down (so a task parked
// forever is freed like one waiting on a socket).
// Thread-safety: `wake` may be called from any thread; one waiter at a time.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tessarin::tunnel::detail {

struct ParkedRegistry;

class RingWaker {
 public:
  RingWaker() = default;
  ~RingWaker();
  RingWaker(const RingWaker&) = delete;
  RingWaker& operator=(const RingWaker&) = delete;

  void wake();
  // Takes a stored permit without suspending; false when there is none.
  bool take_permit();
  // Waits for a wake (or takes a stored permit). False when the waiting task
  // was cancelled instead.
  boost::asio::awaitable<bool> wait();

  using Handler = boost::asio::async_result<boost::asio::use_awaitable_t<>, void(bool)>::handler_type;

 private:
  friend struct ParkedRegistry;
  struct CancelPark;
  enum State : int { kIdle, kPermit, kParked };

  void park(Handler handler);
  void cancel_park();
  // Takes the parked handler, if any; `mu_` held.
  std::optional<Handler> unpark_locked();

  std::atomic<int> state_{kIdle};
  std::mutex mu_;
  std::optional<Handler> parked_;               // guarded by mu_
  std::shared_ptr<ParkedRegistry> registry_;    // set by the waiter only
};

}  // namespace tessarin::tunnel::detail
