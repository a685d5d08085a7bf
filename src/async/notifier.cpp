#include "async/notifier.h"

namespace tessarin::async {

Notifier::~Notifier() {
  std::lock_guard lock(mu_);
  waiters_.wake_all(asio::error::operation_aborted);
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
    std::lock_guard lock(mu_);
    if (permit_) {
      permit_ = false;
      w->complete();
    } else {
      waiters_.push(std::move(w));
    }
  });
  if (co_await detail::cancelled()) {
    notify_one();  // hand the wake-up on rather than lose it
    detail::throw_cancelled();
  }
}

void Notifier::notify_one() {
  std::lock_guard lock(mu_);
  if (!waiters_.wake_one()) permit_ = true;
}

void Notifier::notify_all() {
  std::lock_guard lock(mu_);
  waiters_.wake_all();
}

}  // namespace tessarin::async
