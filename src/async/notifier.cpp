#include "async/notifier.h"

namespace tessarin::async {

Notifier::~Notifier() {
  detail::WakeGuard g(mu_);
  waiters_.wake_all(g, asio::error::operation_aborted);
}

asio::awaitable<void> Notifier::notified() {
  {
    std::lock_guard lock(mu_);
    if (permit_) {
      permit_ = false;
      co_return;
    }
  }
  co_await detail::park([this](std::shared_ptr<detail::Waiter> w) {
    detail::WakeGuard g(mu_);
    if (permit_) {
      permit_ = false;
      g.wake(std::move(w));
    } else {
      waiters_.push(std::move(w));
    }
  });
  if (co_await detail::cancelled()) {
    notify_one();  // hand the wake-up on rather than lose it
    detail::throw_cancelled();
  }
}

asio::awaitable<void> Notifier::notified_unless(std::function<bool()> ready) {
  co_await detail::park([this, &ready](std::shared_ptr<detail::Waiter> w) {
    detail::WakeGuard g(mu_);
    if (ready()) {
      g.wake(std::move(w));
    } else {
      waiters_.push(std::move(w));
    }
  });
  if (co_await detail::cancelled()) detail::throw_cancelled();
}

void Notifier::notify_one() {
  detail::WakeGuard g(mu_);
  if (!waiters_.wake_one(g)) permit_ = true;
}

void Notifier::notify_all() {
  detail::WakeGuard g(mu_);
  waiters_.wake_all(g);
}

}  // namespace tessarin::async
