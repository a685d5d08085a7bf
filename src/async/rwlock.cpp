#include "async/rwlock.h"

namespace tessarin::async {

AsyncRwLock::~AsyncRwLock() {
  detail::WakeGuard g(mu_);
  waiters_.wake_all(g, asio::error::operation_aborted);
}

bool AsyncRwLock::try_acquire_locked(bool exclusive) {
  if (writer_ || !waiters_.empty()) return false;
  if (exclusive) {
    if (readers_ > 0) return false;
    writer_ = true;
  } else {
    ++readers_;
  }
  return true;
}

asio::awaitable<void> AsyncRwLock::acquire(bool exclusive) {
  {
    std::lock_guard lock(mu_);
    if (try_acquire_locked(exclusive)) co_return;
  }
  // Success means grant_locked() already counted us in.
  const unsigned tag = exclusive ? 1 : 0;
  co_await detail::park(
      [this, exclusive](std::shared_ptr<detail::Waiter> w) {
        detail::WakeGuard g(mu_);
        if (try_acquire_locked(exclusive)) {
          g.wake(std::move(w));
        } else {
          waiters_.push(std::move(w));
        }
      },
      tag,
      // A cancelled writer at the front may have been holding back readers.
      [this] {
        detail::WakeGuard g(mu_);
        grant_locked(g);
      });
}

asio::awaitable<AsyncRwLock::ReadGuard> AsyncRwLock::read() {
  co_await acquire(false);
  co_return ReadGuard(this);
}

asio::awaitable<AsyncRwLock::WriteGuard> AsyncRwLock::write() {
  co_await acquire(true);
  co_return WriteGuard(this);
}

std::optional<AsyncRwLock::ReadGuard> AsyncRwLock::try_read() {
  std::lock_guard lock(mu_);
  if (!try_acquire_locked(false)) return std::nullopt;
  return ReadGuard(this);
}

std::optional<AsyncRwLock::WriteGuard> AsyncRwLock::try_write() {
  std::lock_guard lock(mu_);
  if (!try_acquire_locked(true)) return std::nullopt;
  return WriteGuard(this);
}

size_t AsyncRwLock::readers() const {
  std::lock_guard lock(mu_);
  return readers_;
}

bool AsyncRwLock::write_locked() const {
  std::lock_guard lock(mu_);
  return writer_;
}

void AsyncRwLock::release(bool exclusive) {
  detail::WakeGuard g(mu_);
  if (exclusive) {
    writer_ = false;
  } else {
    --readers_;
  }
  grant_locked(g);
}

// Admits queued requests from the front: one writer once the lock is free,
// or every reader up to the next queued writer.
void AsyncRwLock::grant_locked(detail::WakeGuard& g) {
  while (detail::Waiter* w = waiters_.front()) {
    bool exclusive = w->tag() == 1;
    if (writer_ || (exclusive && readers_ > 0)) return;
    if (!waiters_.wake_front(g)) continue;  // cancelled meanwhile
    if (exclusive) {
      writer_ = true;
      return;
    }
    ++readers_;
  }
}

}  // namespace tessarin::async
