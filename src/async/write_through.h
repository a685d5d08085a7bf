// A bounded queue in front of one sink that a consumer task drains, where a
// producer that finds nothing queued and no write running writes to the sink
// itself: an idle sink takes an item without waking the task. This holds who
// has the sink and how many items are on their way to it, so a direct write
// never overtakes a queued item and the task never writes while a producer
// does.
//
//   auto lock = q.lock();
//   if (auto sink = q.claim_direct_locked()) {      // producer
//     lock.unlock(); write(*sink); lock.lock();
//     q.end_direct_locked();                        // then queue what is left
//   }
//   if (q.channel().try_send(v)) q.add_pending_locked(1);
//
//   auto first = co_await q.next();                 // task: item, and the sink
//   ... write it and what is queued behind it ...
//   q.release(written);
//
// Thread-safety: every member may be called from any thread; one consumer
// task at a time takes the sink. The queue's lock is taken before the
// channel's own.
// Lifetime: must outlive its waiting task (usually shared by producers and
// the task).
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "async/channel.h"
#include "async/notifier.h"

namespace tessarin::async {

template <class T, class Sink>
class WriteThroughQueue {
 public:
  explicit WriteThroughQueue(size_t capacity) : ch_(capacity) {}
  WriteThroughQueue(const WriteThroughQueue&) = delete;
  WriteThroughQueue& operator=(const WriteThroughQueue&) = delete;

  std::unique_lock<std::mutex> lock() { return std::unique_lock(mu_); }
  // Sends and receives go straight to the channel; a producer sends under
  // lock() and counts what it queued with add_pending_locked().
  Channel<T>& channel() { return ch_; }
  size_t capacity() const { return ch_.capacity(); }

  // --- producers, under lock()
  // The sink, now the caller's until end_direct_locked(), when the queue is
  // idle: open, a sink attached, nothing pending and nobody writing.
  std::shared_ptr<Sink> claim_direct_locked() {
    if (closed_ || !direct_ || pending_ > 0 || writing_) return nullptr;
    writing_ = true;
    return direct_;
  }
  void end_direct_locked() {
    writing_ = false;
    if (task_waits_) {
      task_waits_ = false;
      direct_done_.notify_one();
    }
  }
  // Counted as soon as it is bound for the queue: no direct write may pass
  // it meanwhile.
  void add_pending_locked(size_t n) { pending_ += n; }
  // Items counted that will never be written (a failed send, a consumer
  // that writes nowhere).
  void forget(size_t n) {
    std::lock_guard g(mu_);
    pending_ -= std::min(n, pending_);
  }

  // --- the consumer task
  // Waits out a producer's direct write and takes the sink.
  boost::asio::awaitable<void> take_sink() {
    for (;;) {
      {
        std::lock_guard g(mu_);
        if (!writing_) {
          writing_ = true;
          co_return;
        }
        task_waits_ = true;
      }
      co_await direct_done_.notified();
    }
  }
  // The next item, with the sink taken for it; none once the channel is
  // closed and drained. The task owes release() even when its write is
  // cancelled. A wait for the sink that is cancelled loses the item, so it
  // stops counting as pending (else direct writes would never resume).
  boost::asio::awaitable<std::optional<T>> next() {
    auto first = co_await ch_.recv();
    if (!first) co_return std::nullopt;
    try {
      co_await take_sink();
    } catch (...) {
      forget(1);
      throw;
    }
    co_return std::move(*first);
  }
  // `written` items are out; the sink is free again.
  void release(size_t written) {
    std::lock_guard g(mu_);
    pending_ -= std::min(written, pending_);
    writing_ = false;
  }

  // While set (and open), producers write directly to `sink`.
  void attach(std::shared_ptr<Sink> sink) {
    std::lock_guard g(mu_);
    if (!closed_) direct_ = std::move(sink);
  }
  // Lets go of `sink` only: a newer one may have taken its place.
  void detach(const Sink* sink) {
    std::lock_guard g(mu_);
    if (direct_.get() == sink) direct_.reset();
  }
  // Later direct writes and sends fail; the channel keeps what is queued
  // for the task (or for drain()). Idempotent.
  void close() {
    std::lock_guard g(mu_);
    closed_ = true;
    direct_.reset();
    ch_.close();
  }
  // Drops what is queued.
  void drain() {
    while (ch_.try_recv()) {
    }
  }

 private:
  Channel<T> ch_;
  std::mutex mu_;
  // Guarded by mu_:
  std::shared_ptr<Sink> direct_;  // null: no direct writes
  size_t pending_ = 0;            // queued or taken by the task, not yet written
  bool writing_ = false;          // a producer or the task has the sink
  bool task_waits_ = false;       // the task waits for a direct write to end
  bool closed_ = false;
  Notifier direct_done_;
};

}  // namespace tessarin::async
