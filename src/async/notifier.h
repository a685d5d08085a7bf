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

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <mutex>

#include <boost/asio.hpp>

#include "async/clock.h"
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
  friend class NotifiedAny;
  bool take_permit();
  // Queues `w`, or wakes it at once on a stored permit (taken).
  void enlist(std::shared_ptr<detail::Waiter> w);

  std::mutex mu_;
  bool permit_ = false;
  detail::WaitQueue waiters_;
};

// Completes when one of `notifiers` is notified (taking the wake-up, as
// notified() does) or once `deadline` has passed; true when a notifier woke
// it. One waiter waits in every queue and the first to complete it wins:
// unlike racing notified() against a sleep, nothing is spawned and nothing
// is thrown when the wait ends, which matters where a quiet connection rests
// this way every few seconds. A notify that finds the won waiter in another
// queue stores its permit, as if no one had waited. Cancellation throws
// operation_aborted; a wake-up taken by a cancelled wait is not handed on.
// One to kMaxNotifiedAny notifiers; the list is copied, so the wait may
// start after the expression that made it.
inline constexpr size_t kMaxNotifiedAny = 4;
asio::awaitable<bool> notified_any(Clock& clock, TimePoint deadline, std::initializer_list<Notifier*> notifiers);

}  // namespace tessarin::async
