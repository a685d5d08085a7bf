#include "async/mutex.h"

namespace tessarin::async {

AsyncMutex::~AsyncMutex() {
  detail::WakeGuard g(mu_);
  waiters_.wake_all(g, asio::error::operation_aborted);
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  if (auto g = try_lock()) co_return std::move(*g);
  // A waiter completed with success owns the lock: unlock() handed it over.
  co_await detail::park([this](std::shared_ptr<detail::Waiter> w) {
    detail::WakeGuard g(mu_);
    if (!locked_ && waiters_.empty()) {
      locked_ = true;
      g.wake(std::move(w));
    } else {
      waiters_.push(std::move(w));
    }
  });
  co_return Guard(this);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(mu_);
  if (locked_ || !waiters_.empty()) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

bool AsyncMutex::is_locked() const {
  std::lock_guard lock(mu_);
  return locked_;
}

void AsyncMutex::unlock() {
  detail::WakeGuard g(mu_);
  if (!waiters_.wake_one(g)) locked_ = false;
}

}  // namespace tessarin::async
