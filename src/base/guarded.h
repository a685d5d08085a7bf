// A value that lives next to the mutex guarding it: the only way to reach
// it is with the lock held.
//
//   Guarded<State> state_;
//   state_.with([&](State& s) { s.count += 1; });
//
// Thread-safety: every member may be called from any thread. The callback
// runs with the lock held: it must not wait, nor take another lock that
// could be held while this one is wanted.
#pragma once

#include <mutex>
#include <utility>

namespace tessarin {

template <class T>
class Guarded {
 public:
  template <class... A>
  explicit Guarded(A&&... args) : value_(std::forward<A>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Runs f(value) under the lock and returns what f returns.
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mu_);
    return std::forward<F>(f)(value_);
  }
  template <class F>
  decltype(auto) with(F&& f) const {
    std::lock_guard lock(mu_);
    return std::forward<F>(f)(std::as_const(value_));
  }

  // A copy taken under the lock.
  T load() const {
    std::lock_guard lock(mu_);
    return value_;
  }

 private:
  mutable std::mutex mu_;
  T value_;
};

}  // namespace tessarin
