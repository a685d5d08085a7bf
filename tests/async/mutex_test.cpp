#include "async/mutex.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "async/yield.h"
#include "support/co_run.h"
#include "async/timeout.h"

namespace tessarin::async {
namespace {

using namespace std::chrono_literals;
using test::drain;
using test::start;

TEST(AsyncMutex, WaitersGetTheLockInArrivalOrder) {
  asio::io_context io;
  AsyncMutex m;
  auto held = m.try_lock();
  ASSERT_TRUE(held);
  std::vector<int> order;
  for (int i = 0; i < 3; ++i) {
    start(io, [&, i]() -> asio::awaitable<void> {
      auto g = co_await m.lock();
      order.push_back(i);
    });
  }
  drain(io);
  EXPECT_TRUE(order.empty());
  held->unlock();
  drain(io);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_FALSE(m.is_locked());
}

TEST(AsyncMutex, TryLockRefusesWhileHeldOrQueued) {
  asio::io_context io;
  AsyncMutex m;
  auto g = m.try_lock();
  ASSERT_TRUE(g);
  EXPECT_FALSE(m.try_lock());
  bool got = false;
  start(io, [&]() -> asio::awaitable<void> {
    auto g2 = co_await m.lock();
    got = true;
  });
  drain(io);
  g->unlock();  // handed straight to the queued waiter
  EXPECT_FALSE(m.try_lock());
  drain(io);
  EXPECT_TRUE(got);
  EXPECT_TRUE(m.try_lock());
}

TEST(AsyncMutex, CancelledWaiterNeverGetsTheLock) {
  asio::io_context io;
  FakeClock clock;
  AsyncMutex m;
  auto held = m.try_lock();
  std::optional<bool> first_timed_out;
  bool second_got = false;
  start(io, [&]() -> asio::awaitable<void> {
    auto r = co_await with_timeout(clock, m.lock(), 1s);
    first_timed_out = !r.has_value();
  });
  start(io, [&]() -> asio::awaitable<void> {
    auto g = co_await m.lock();
    second_got = true;
  });
  drain(io);
  clock.advance(1s);
  drain(io);
  EXPECT_EQ(first_timed_out, true);
  held->unlock();
  drain(io);
  EXPECT_TRUE(second_got);
  EXPECT_FALSE(m.is_locked());
}

// Tasks on four threads increment a plain counter under the lock, yielding
// inside the critical section to invite interleaving.
TEST(AsyncMutex, ExcludesAcrossThreads) {
  asio::thread_pool pool(4);
  AsyncMutex m;
  long counter = 0;
  constexpr int kTasks = 64, kRounds = 50;
  std::vector<std::future<void>> done;
  for (int t = 0; t < kTasks; ++t) {
    done.push_back(asio::co_spawn(
        asio::make_strand(pool),
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < kRounds; ++i) {
            auto g = co_await m.lock();
            long v = counter;
            co_await async::yield_now();
            counter = v + 1;
          }
        },
        asio::use_future));
  }
  for (auto& f : done) f.get();
  EXPECT_EQ(counter, kTasks * kRounds);
}

}  // namespace
}  // namespace tessarin::async
