// Bounded multi-producer channel. send() waits while the channel is full;
// close() makes every later send fail, and receivers first get what is still
// buffered, then Errc::closed. Storage is a fixed ring: no allocation per
// message once built.
//
//   Channel<Packet> ch(32);
//   co_await ch.send(std::move(p));               // Errc::closed after close()
//   AsyncResult<Packet> r = co_await ch.recv();
//
// (Not built on asio::experimental::concurrent_channel: in Boost 1.81 a
// cancelled receive on an empty buffered channel leaves it refusing try_send
// and able to deadlock the next send/receive pair, which is exactly what a
// receive raced against a time-out does.)
//
// Thread-safety: every member may be called from any thread, by any number
// of senders and receivers.
// Lifetime: must outlive its pending operations (destroying it aborts them);
// usually held by shared_ptr between its producers and its consumer.
#pragma once

#include <algorithm>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio.hpp>

#include "async/detail/waiter.h"
#include "async/errors.h"
#include "base/error.h"

namespace tessarin::async {

template <class T>
class Channel {
 public:
  explicit Channel(size_t capacity) : ring_(capacity) {
    if (capacity == 0) fatal("channel capacity must be positive");
  }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  ~Channel() {
    detail::WakeGuard g(mu_);
    senders_.wake_all(g, asio::error::operation_aborted);
    receivers_.wake_all(g, asio::error::operation_aborted);
  }

  // Waits for room; Errc::closed once the channel is closed (`v` is dropped).
  asio::awaitable<AsyncResult<void>> send(T v) {
    for (;;) {
      {
        detail::WakeGuard g(mu_);
        if (closed_) co_return async_error(Errc::closed);
        if (size_ < ring_.size()) {
          push_locked(g, std::move(v));
          co_return AsyncResult<void>{};
        }
      }
      co_await detail::park([this](std::shared_ptr<detail::Waiter> w) {
        detail::WakeGuard g(mu_);
        if (closed_ || size_ < ring_.size()) {
          g.wake(std::move(w));
        } else {
          senders_.push(std::move(w));
        }
      });
      if (co_await detail::cancelled()) {
        {
          detail::WakeGuard g(mu_);
          senders_.wake_one(g);
        }
        detail::throw_cancelled();
      }
    }
  }

  // Errc::full when there is no room, Errc::closed after close().
  AsyncResult<void> try_send(T v) {
    detail::WakeGuard g(mu_);
    if (closed_) return async_error(Errc::closed);
    if (size_ == ring_.size()) return async_error(Errc::full);
    push_locked(g, std::move(v));
    return {};
  }

  // As try_send(), with room only while fewer than `limit` messages are
  // buffered: the rest of the capacity stays for other senders.
  AsyncResult<void> try_send_within(T v, size_t limit) {
    detail::WakeGuard g(mu_);
    if (closed_) return async_error(Errc::closed);
    if (size_ >= std::min(limit, ring_.size())) return async_error(Errc::full);
    push_locked(g, std::move(v));
    return {};
  }

  // try_send_within for each of `vs` in order, under one lock: moves out the
  // front ones that fit and returns how many did (the rest stay in `vs`).
  AsyncResult<size_t> try_send_many_within(std::span<T> vs, size_t limit) {
    detail::WakeGuard g(mu_);
    if (closed_) return async_error(Errc::closed);
    const size_t cap = std::min(limit, ring_.size());
    const size_t n = size_ >= cap ? 0 : std::min(cap - size_, vs.size());
    for (size_t i = 0; i < n; ++i) put_back_locked(std::move(vs[i]));
    for (size_t i = 0; i < n && receivers_.wake_one(g); ++i) {
    }
    return n;
  }

  // The next message; Errc::closed once closed and drained.
  asio::awaitable<AsyncResult<T>> recv() {
    for (;;) {
      if (auto r = try_recv(); r || r.error().code == Errc::closed) co_return r;
      co_await detail::park([this](std::shared_ptr<detail::Waiter> w) {
        detail::WakeGuard g(mu_);
        if (closed_ || size_ > 0) {
          g.wake(std::move(w));
        } else {
          receivers_.push(std::move(w));
        }
      });
      if (co_await detail::cancelled()) {
        {
          detail::WakeGuard g(mu_);
          receivers_.wake_one(g);
        }
        detail::throw_cancelled();
      }
    }
  }

  // Errc::empty when nothing is buffered, Errc::closed once closed and drained.
  AsyncResult<T> try_recv() {
    detail::WakeGuard g(mu_);
    if (size_ == 0) return async_error(closed_ ? Errc::closed : Errc::empty);
    AsyncResult<T> r(take_front_locked());
    senders_.wake_one(g);
    return r;
  }

  // Appends up to `max` buffered messages to `out` under one lock, without
  // waiting; returns how many (none when empty or closed and drained).
  size_t try_recv_many(std::vector<T>& out, size_t max) {
    detail::WakeGuard g(mu_);
    const size_t n = std::min(size_, max);
    for (size_t i = 0; i < n; ++i) out.push_back(take_front_locked());
    for (size_t i = 0; i < n && senders_.wake_one(g); ++i) {
    }
    return n;
  }

  // Idempotent; waiting senders fail, waiting receivers drain then fail.
  void close() {
    detail::WakeGuard g(mu_);
    closed_ = true;
    senders_.wake_all(g);
    receivers_.wake_all(g);
  }

  bool is_open() const {
    std::lock_guard lock(mu_);
    return !closed_;
  }
  size_t size() const {
    std::lock_guard lock(mu_);
    return size_;
  }
  size_t capacity() const { return ring_.size(); }

 private:
  void push_locked(detail::WakeGuard& g, T v) {
    put_back_locked(std::move(v));
    receivers_.wake_one(g);
  }
  // The ring itself, under mu_; the callers wake whom the change concerns.
  void put_back_locked(T v) {
    ring_[(head_ + size_) % ring_.size()].emplace(std::move(v));
    ++size_;
  }
  T take_front_locked() {
    auto& slot = ring_[head_];
    T v(std::move(*slot));
    slot.reset();
    head_ = (head_ + 1) % ring_.size();
    --size_;
    return v;
  }

  mutable std::mutex mu_;
  std::vector<std::optional<T>> ring_;
  size_t head_ = 0;
  size_t size_ = 0;
  bool closed_ = false;
  detail::WaitQueue senders_;    // waiting for room
  detail::WaitQueue receivers_;  // waiting for a message
};

}  // namespace tessarin::async
