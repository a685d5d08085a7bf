#include "async/blocking.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

namespace tessarin::async {
namespace {

using namespace std::chrono_literals;

// A gate the blocking call waits at and a task on the runtime opens.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  bool wait(std::chrono::seconds bound) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, bound, [&] { return open; });
  }
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(RunBlocking, TheRuntimeThreadRunsOtherWorkMeanwhile) {
  // One thread: a blocking call on it would keep the task that opens the
  // gate from running, and the call would give up after its bound.
  asio::io_context io(1);
  asio::thread_pool pool(1);
  auto gate = std::make_shared<Gate>();
  std::optional<bool> opened;
  std::thread::id ran_on, resumed_on;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        opened = co_await run_blocking(pool, [gate, &io, &ran_on] {
          ran_on = std::this_thread::get_id();
          asio::post(io, [gate] { gate->release(); });
          return gate->wait(5s);
        });
        resumed_on = std::this_thread::get_id();
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run();
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(*opened) << "the runtime's thread was held by the blocking call";
  EXPECT_NE(ran_on, std::this_thread::get_id());
  EXPECT_EQ(resumed_on, std::this_thread::get_id());
}

TEST(RunBlocking, AJobThatThrowsFailsTheCaller) {
  asio::io_context io(1);
  asio::thread_pool pool(1);
  bool failed = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        try {
          co_await run_blocking(pool, []() -> int { throw std::runtime_error("boom"); });
        } catch (const BlockingJobFailed&) {
          failed = true;
        }
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run();
  EXPECT_TRUE(failed);
}


TEST(RunBlocking, AJobThePoolDropsFailsTheCaller) {
  asio::io_context io(1);
  std::optional<asio::thread_pool> pool(std::in_place, 1);
  pool->stop();  // takes jobs, runs none
  pool->join();
  bool started = false, failed = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        started = true;
        try {
          co_await run_blocking(*pool, [] { return 1; });
        } catch (const BlockingJobFailed&) {
          failed = true;
        }
      },
      asio::detached);
  while (!started) io.run_one();
  pool.reset();  // the queued job goes unrun
  io.run();      // would wait for ever for a caller nobody wakes
  EXPECT_TRUE(failed);
}

TEST(RunBlocking, ARuntimeTornDownMidJobWaitsForIt) {
  asio::thread_pool pool(1);
  std::atomic<bool> job_done{false};
  {
    asio::io_context io(1);
    std::atomic<bool> started{false};
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await run_blocking(pool, [&started, &job_done] {
            started = true;
            std::this_thread::sleep_for(100ms);
            job_done = true;
            return 1;
          });
        },
        asio::detached);
    while (!started) io.run_one_for(1ms);
  }  // the caller is still parked here: its runtime goes first
  EXPECT_TRUE(job_done) << "the runtime went while its job could still post to it";
  pool.join();
}

}  // namespace
}  // namespace tessarin::async
