// Wakes waiting coroutines: notify_one() wakes one waiter or, when none
// waits, stores a single permit that the next notified() takes at once;
// notify_all() wakes the coroutines waiting now and stores nothing.
//
//   co_await notifier.notified();   // consumer
//   notifier.notify_one();          // producer, any thread
//
// Thread-safety: every member may be called from any thread.
// Lifetime: must outlive its waiters; destroying it aborts them.
#pragma once

#include <functional>
#include <mutex>

#include <boost/asio.hpp>

#include "async/detail/waiter.h"

namespace tessarin::async {

namespace asio = boost::asio;

class Notifier {
 public:
  Notifier() = default;
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;
  ~Notifier();

  asio::awaitable<void> notified();
  // Completes at once when `ready` holds, else at the next notify. `ready`
  // is read under the notifier's lock, so a producer that changes what it
  // reads and then notifies is never missed between the read and the wait.
  // Meant for notify_all() producers: it neither takes nor leaves a permit.
  asio::awaitable<void> notified_unless(std::function<bool()> ready);
  void notify_one();
  void notify_all();

 private:
  std::mutex mu_;
  bool permit_ = false;
  detail::WaitQueue waiters_;
};

}  // namespace tessarin::async
