// Runs a blocking call on a thread pool and resumes the caller on its own
// executor with the result, so the runtime's threads keep serving packets
// while a library waits on the network or the disk.
//
//   auto gw = co_await async::run_blocking(pool, [url] { return discover(url); });
//
// The job owns `f` (and whatever it captured): a caller cancelled while the
// job runs leaves it to finish on the pool, its result dropped. Capture by
// value for that reason. A job that throws fails the caller with
// BlockingJobFailed.
//
// Lifetime: a runtime (execution context) torn down while its jobs run waits
// for them first: their results still go to the caller's executor, which
// must exist until then. Each job is bounded by its call's own time-outs.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>

#include "async/oneshot.h"

namespace tessarin::async {

namespace detail {

// The jobs a runtime has in flight; its shutdown waits for them.
class BlockingJobs final : public asio::execution_context::service {
 public:
  using key_type = BlockingJobs;
  static inline asio::execution_context::id id;

  explicit BlockingJobs(asio::execution_context& ctx) : service(ctx) {}

  void started() {
    std::lock_guard lock(mu_);
    ++running_;
  }
  void finished() {
    std::lock_guard lock(mu_);
    if (--running_ == 0) cv_.notify_all();
  }

 private:
  void shutdown() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return running_ == 0; });
  }

  std::mutex mu_;
  std::condition_variable cv_;
  size_t running_ = 0;
};

}  // namespace detail

// What the caller gets when the job threw.
struct BlockingJobFailed : std::runtime_error {
  BlockingJobFailed() : std::runtime_error("a blocking job ended without a result") {}
};

namespace detail {

// One job on the pool. Whether it runs or the pool drops it, it leaves the
// caller woken and everything it held released before it tells the runtime
// it is done.
template <class F, class T>
class BlockingJob {
 public:
  BlockingJob(F f, OneShotSender<T> tx, BlockingJobs& jobs) : f_(std::move(f)), tx_(std::move(tx)), jobs_(&jobs) {
    jobs.started();
  }
  BlockingJob(BlockingJob&& o) noexcept
      : f_(std::move(o.f_)), tx_(std::move(o.tx_)), jobs_(std::exchange(o.jobs_, nullptr)) {}
  BlockingJob& operator=(BlockingJob&&) = delete;
  ~BlockingJob() {
    if (!jobs_) return;
    f_.reset();
    { [[maybe_unused]] auto unsent = std::move(tx_); }  // wakes the caller if nothing was sent
    jobs_->finished();
  }

  void operator()() {
    // An exception must not end the pool's thread: the caller gets a job
    // without a result.
    try {
      tx_.send((*f_)());
    } catch (...) {
    }
  }

 private:
  std::optional<F> f_;
  OneShotSender<T> tx_;
  BlockingJobs* jobs_;
};

}  // namespace detail

template <class F>
auto run_blocking(asio::thread_pool& pool, F f) -> asio::awaitable<std::invoke_result_t<F&>> {
  using T = std::invoke_result_t<F&>;
  auto ex = co_await asio::this_coro::executor;
  auto& jobs = asio::use_service<detail::BlockingJobs>(asio::query(ex, asio::execution::context));
  auto [tx, rx] = make_oneshot<T>();
  asio::post(pool, detail::BlockingJob<F, T>(std::move(f), std::move(tx), jobs));
  auto r = co_await rx.recv();
  if (!r) throw BlockingJobFailed();
  co_return std::move(*r);
}

}  // namespace tessarin::async
