// A broadcast channel with a fixed capacity: every receiver sees every message
// sent after it subscribed. The channel keeps only the newest `capacity`
// messages; a receiver that fell further behind first gets Errc::lagged with
// the number it lost, then continues with the oldest message still kept.
//
//   Broadcast<Event> events(16);
//   auto rx = events.subscribe();
//   events.send(e);                               // returns receivers reached
//   AsyncResult<Event> r = co_await rx.recv();    // value, lagged or closed
//
// Thread-safety: the Broadcast handle (and its copies) may be used from any
// thread; a Receiver is used by one party at a time.
// Lifetime: copies of a Broadcast share one channel (a moved-from handle
// sends to nobody); when the last copy is destroyed (or close() is called) receivers read what is left, then get
// Errc::closed. Receivers keep the channel state alive on their own.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio.hpp>

#include "async/detail/park_until.h"
#include "async/detail/waiter.h"
#include "async/errors.h"
#include "base/error.h"

namespace tessarin::async {

namespace detail {
template <class T>
struct BroadcastState {
  explicit BroadcastState(size_t capacity) : ring(capacity) {}

  std::mutex mu;
  std::vector<std::optional<T>> ring;
  std::uint64_t next = 0;  // sequence number of the next message
  size_t receivers = 0;
  bool closed = false;
  WaitQueue waiters;

  void close() {
    WakeGuard g(mu);
    closed = true;
    waiters.wake_all(g);
  }
};
}  // namespace detail

template <class T>
class Broadcast {
  using State = detail::BroadcastState<T>;

 public:
  class Receiver {
   public:
    Receiver(Receiver&& o) noexcept : s_(std::move(o.s_)), pos_(o.pos_) {}
    Receiver& operator=(Receiver&& o) noexcept {
      if (this != &o) {
        leave();
        s_ = std::move(o.s_);
        pos_ = o.pos_;
      }
      return *this;
    }
    ~Receiver() { leave(); }

    // Waits for the next message.
    asio::awaitable<AsyncResult<T>> recv() {
      auto s = s_;
      for (;;) {
        auto r = try_recv();
        if (r || r.error().code != Errc::empty) co_return r;
        const auto pos = pos_;
        co_await detail::park([&s, pos](std::shared_ptr<detail::Waiter> w) {
          detail::WakeGuard g(s->mu);
          if (s->next != pos || s->closed) {
            g.wake(std::move(w));
          } else {
            s->waiters.push(std::move(w));
          }
        });
      }
    }

    // recv(), or Errc::timed_out once `deadline` has passed with nothing new.
    asio::awaitable<AsyncResult<T>> recv_until(Clock& clock, TimePoint deadline) {
      auto s = s_;
      for (;;) {
        auto r = try_recv();
        if (r || r.error().code != Errc::empty) co_return r;
        if (clock.now() >= deadline) co_return async_error(Errc::timed_out);
        const auto pos = pos_;
        (void)co_await detail::park_until(clock, deadline, [&s, pos](std::shared_ptr<detail::Waiter> w) {
          detail::WakeGuard g(s->mu);
          if (s->next != pos || s->closed) {
            g.wake(std::move(w));
          } else {
            s->waiters.push(std::move(w));
          }
        });
      }
    }

    // Errc::empty when nothing new has been sent.
    AsyncResult<T> try_recv() {
      if (!s_) return async_error(Errc::closed);
      std::lock_guard lock(s_->mu);
      const std::uint64_t cap = s_->ring.size();
      const std::uint64_t oldest = s_->next > cap ? s_->next - cap : 0;
      if (pos_ < oldest) {
        auto lost = oldest - pos_;
        pos_ = oldest;
        return async_error(Errc::lagged, lost);
      }
      if (pos_ < s_->next) return *s_->ring[pos_++ % cap];
      return async_error(s_->closed ? Errc::closed : Errc::empty);
    }

   private:
    friend class Broadcast;
    explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {
      if (!s_) return;
      std::lock_guard lock(s_->mu);
      ++s_->receivers;
      pos_ = s_->next;
    }
    void leave() {
      if (!s_) return;
      {
        std::lock_guard lock(s_->mu);
        --s_->receivers;
      }
      s_.reset();  // may free the state: never under its own lock
    }
    std::shared_ptr<State> s_;
    std::uint64_t pos_ = 0;
  };

  explicit Broadcast(size_t capacity = 16)
      : s_(make_state(capacity)), owner_(std::make_shared<Owner>(s_)) {}

  // Number of receivers that will see `v`; 0 means nobody listens and `v`
  // is dropped.
  size_t send(T v) {
    if (!s_) return 0;
    // Takes the place of the oldest message, which goes only after unlocking.
    std::optional<T> slot(std::move(v));
    detail::WakeGuard g(s_->mu);
    if (s_->closed || s_->receivers == 0) return 0;
    s_->ring[s_->next % s_->ring.size()].swap(slot);
    ++s_->next;
    s_->waiters.wake_all(g);
    return s_->receivers;
  }
  // A receiver of the messages sent from now on.
  Receiver subscribe() const { return Receiver(s_); }
  size_t receiver_count() const {
    if (!s_) return 0;
    std::lock_guard lock(s_->mu);
    return s_->receivers;
  }
  // Ends the channel for every copy of this handle.
  void close() {
    if (s_) s_->close();
  }

 private:
  // Closes the channel when the last Broadcast copy goes away.
  struct Owner {
    explicit Owner(std::shared_ptr<State> s) : s(std::move(s)) {}
    ~Owner() { s->close(); }
    std::shared_ptr<State> s;
  };
  static std::shared_ptr<State> make_state(size_t capacity) {
    if (capacity == 0) fatal("broadcast capacity must be positive");
    return std::make_shared<State>(capacity);
  }

  std::shared_ptr<State> s_;
  std::shared_ptr<Owner> owner_;
};

}  // namespace tessarin::async
