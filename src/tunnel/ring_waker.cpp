#include "tunnel/ring_waker.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tessarin::tunnel::detail {

namespace asio = boost::asio;

void RingWaker::wake() {
  std::lock_guard lock(mu_);
  if (parked_) {
    woken_ = true;
    parked_->cancel();
    parked_ = nullptr;
  } else {
    permit_ = true;
  }
}

asio::awaitable<bool> RingWaker::wait() {
  asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  {
    std::lock_guard lock(mu_);
    if (permit_) {
      permit_ = false;
      co_return true;
    }
    woken_ = false;
    parked_ = &timer;
  }
  // Unparks the timer however this frame ends (also when it is destroyed
  // while suspended, e.g. at io_context shutdown).
  struct Unpark {
    RingWaker* w;
    asio::steady_timer* t;
    ~Unpark() {
      std::lock_guard lock(w->mu_);
      if (w->parked_ == t) w->parked_ = nullptr;
    }
  } unpark{this, &timer};
  // The timer starts waiting under the lock, so `wake` cannot cancel it
  // before the wait is registered.
  auto waited = [&]<class Handler>(Handler&& handler) {
    std::lock_guard lock(mu_);
    if (parked_ != &timer) {
      // Woken between parking and here: complete at once.
      timer.expires_at(asio::steady_timer::time_point::min());
    }
    timer.async_wait(std::forward<Handler>(handler));
  };
  auto token = asio::as_tuple(asio::use_awaitable);
  auto [ec] = co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
      [&](auto handler) { waited(std::move(handler)); }, token);
  std::lock_guard lock(mu_);
  if (woken_) {
    woken_ = false;
    co_return true;
  }
  // Completed without a wake: expired at once (woken early) or cancelled.
  co_return !ec;
}

}  // namespace tessarin::tunnel::detail
