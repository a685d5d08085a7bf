// A one-shot: one value from one sender to one receiver. When the sender is
// dropped without sending, the receiver gets Errc::closed.
//
//   auto [tx, rx] = make_oneshot<Reply>();
//   tx.send(reply);                          // false when rx is gone
//   AsyncResult<Reply> r = co_await rx.recv();
//
// Thread-safety: the two ends may live on different threads; each end is
// used by one party at a time.
// Lifetime: the ends share their state; either may outlive the other.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio.hpp>

#include "async/detail/waiter.h"
#include "async/errors.h"

namespace tessarin::async {

template <class T>
class OneShotSender;
template <class T>
class OneShotReceiver;
template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot();

namespace detail {
template <class T>
struct OneShotState {
  std::mutex mu;
  std::optional<T> value;
  bool sender_done = false;  // sent or dropped
  bool receiver_gone = false;
  WaitQueue waiters;
};
}  // namespace detail

template <class T>
class OneShotSender {
 public:
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~OneShotSender() { close(); }

  // Delivers `v`; false (and `v` dropped) when the receiver is gone or a value
  // was already sent.
  bool send(T v) {
    if (!s_) return false;
    auto s = std::move(s_);
    detail::WakeGuard g(s->mu);
    s->sender_done = true;
    if (s->receiver_gone) return false;
    s->value.emplace(std::move(v));
    s->waiters.wake_all(g);
    return true;
  }
  // True when the receiver can no longer get a value from us.
  bool is_closed() const {
    if (!s_) return true;
    std::lock_guard lock(s_->mu);
    return s_->receiver_gone;
  }

 private:
  friend std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot<T>();
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> s) : s_(std::move(s)) {}
  void close() {
    if (!s_) return;
    auto s = std::move(s_);
    detail::WakeGuard g(s->mu);
    s->sender_done = true;
    s->waiters.wake_all(g);
  }
  std::shared_ptr<detail::OneShotState<T>> s_;
};

template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~OneShotReceiver() { close(); }

  // The value, or Errc::closed when the sender was dropped without one (or it
  // was already taken).
  asio::awaitable<AsyncResult<T>> recv() {
    auto s = s_;
    for (;;) {
      auto r = try_recv();
      if (r || r.error().code != Errc::empty) co_return r;
      co_await detail::park([&s](std::shared_ptr<detail::Waiter> w) {
        detail::WakeGuard g(s->mu);
        if (s->sender_done) {
          g.wake(std::move(w));
        } else {
          s->waiters.push(std::move(w));
        }
      });
      // Leave the value for a later recv() rather than lose it.
      if (co_await detail::cancelled()) detail::throw_cancelled();
    }
  }
  // Errc::empty while the sender may still send.
  AsyncResult<T> try_recv() {
    if (!s_) return async_error(Errc::closed);
    std::lock_guard lock(s_->mu);
    if (s_->value) {
      AsyncResult<T> r(std::move(*s_->value));
      s_->value.reset();
      return r;
    }
    return async_error(s_->sender_done ? Errc::closed : Errc::empty);
  }

 private:
  friend std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot<T>();
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> s) : s_(std::move(s)) {}
  void close() {
    if (!s_) return;
    auto s = std::move(s_);
    std::lock_guard lock(s->mu);
    s->receiver_gone = true;
    s->value.reset();
  }
  std::shared_ptr<detail::OneShotState<T>> s_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot() {
  auto s = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(s), OneShotReceiver<T>(s)};
}

}  // namespace tessarin::async
