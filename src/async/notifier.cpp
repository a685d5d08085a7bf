#include "async/notifier.h"

#include <algorithm>
#include <array>
#include <span>
#include <stdexcept>
#include <utility>

#include "async/detail/park_until.h"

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

bool Notifier::take_permit() {
  std::lock_guard lock(mu_);
  return std::exchange(permit_, false);
}

void Notifier::enlist(std::shared_ptr<detail::Waiter> w) {
  detail::WakeGuard g(mu_);
  if (std::exchange(permit_, false)) {
    // Won already elsewhere: the permit stays.
    if (!g.wake(std::move(w))) permit_ = true;
  } else {
    waiters_.push(std::move(w));
  }
}

class NotifiedAny {
 public:
  using Set = std::array<Notifier*, kMaxNotifiedAny>;

  static asio::awaitable<bool> wait(Clock& clock, TimePoint deadline, Set set, size_t n) {
    const std::span<Notifier* const> notifiers(set.data(), n);
    for (auto* x : notifiers) {
      if (x->take_permit()) co_return true;
    }
    if (deadline <= clock.now()) co_return false;
    // The notifiers' queues are what hold the waiter: there is at least one.
    const bool woken = co_await detail::park_until(clock, deadline, [&](std::shared_ptr<detail::Waiter> w) {
      for (auto* x : notifiers) x->enlist(w);
    });
    const bool cancelled = co_await detail::cancelled();
    if (cancelled) detail::throw_cancelled();
    co_return woken;
  }
};

asio::awaitable<bool> notified_any(Clock& clock, TimePoint deadline, std::initializer_list<Notifier*> notifiers) {
  if (notifiers.size() == 0 || notifiers.size() > kMaxNotifiedAny) {
    throw std::length_error("notified_any: takes 1 to 4 notifiers");
  }
  NotifiedAny::Set set{};
  std::copy(notifiers.begin(), notifiers.end(), set.begin());
  return NotifiedAny::wait(clock, deadline, set, notifiers.size());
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
