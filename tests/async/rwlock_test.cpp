#include "async/rwlock.h"

#include <string>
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

struct RwLockTest : ::testing::Test {
  asio::io_context io;
  AsyncRwLock lock;
  std::vector<std::string> log;
  std::vector<std::optional<AsyncRwLock::ReadGuard>> reads;
  std::vector<std::optional<AsyncRwLock::WriteGuard>> writes;

  // Takes the lock and keeps the guard in `reads`/`writes` until the test drops it.
  void reader(std::string name) {
    start(io, [this, name]() -> asio::awaitable<void> {
      auto g = co_await lock.read();
      log.push_back(name);
      reads.emplace_back(std::move(g));
    });
  }
  void writer(std::string name) {
    start(io, [this, name]() -> asio::awaitable<void> {
      auto g = co_await lock.write();
      log.push_back(name);
      writes.emplace_back(std::move(g));
    });
  }
};

TEST_F(RwLockTest, ReadersShareWriterExcludes) {
  reader("r1");
  reader("r2");
  drain(io);
  EXPECT_EQ(lock.readers(), 2u);
  writer("w");
  drain(io);
  EXPECT_EQ(log, (std::vector<std::string>{"r1", "r2"}));
  reads[0].reset();
  drain(io);
  EXPECT_EQ(log.size(), 2u);
  reads[1].reset();
  drain(io);
  EXPECT_EQ(log.back(), "w");
  EXPECT_TRUE(lock.write_locked());
  EXPECT_FALSE(lock.try_read());
}

// A queued writer holds back later readers; the readers queued together
// behind it are then let in together.
TEST_F(RwLockTest, QueuedWriterGoesBeforeLaterReaders) {
  reader("r1");
  drain(io);
  writer("w");
  reader("r2");
  reader("r3");
  drain(io);
  EXPECT_FALSE(lock.try_read());
  EXPECT_EQ(log, (std::vector<std::string>{"r1"}));
  reads[0].reset();
  drain(io);
  EXPECT_EQ(log.back(), "w");
  writes[0].reset();
  drain(io);
  EXPECT_EQ(log, (std::vector<std::string>{"r1", "w", "r2", "r3"}));
  EXPECT_EQ(lock.readers(), 2u);
}

// A writer that gives up must not leave readers behind it waiting on the
// reader that was holding it back.
TEST_F(RwLockTest, TimedOutWriterReleasesReadersBehindIt) {
  FakeClock clock;
  reader("r1");
  drain(io);
  start(io, [&]() -> asio::awaitable<void> {
    auto r = co_await with_timeout(clock, lock.write(), 1s);
    log.push_back(r ? "w" : "w timed out");
  });
  drain(io);
  reader("r2");
  drain(io);
  EXPECT_EQ(log, (std::vector<std::string>{"r1"}));
  clock.advance(1s);
  drain(io);
  EXPECT_EQ(log, (std::vector<std::string>{"r1", "w timed out", "r2"}));
  EXPECT_EQ(lock.readers(), 2u);
}

// Writers keep two fields equal; readers on other threads must never see
// them differ.
TEST(AsyncRwLock, ConsistentAcrossThreads) {
  asio::thread_pool pool(4);
  AsyncRwLock lock;
  long a = 0, b = 0;
  std::atomic<int> torn{0};
  std::vector<std::future<void>> done;
  for (int t = 0; t < 32; ++t) {
    bool writer = t % 4 == 0;
    done.push_back(asio::co_spawn(
        asio::make_strand(pool),
        [&, writer]() -> asio::awaitable<void> {
          for (int i = 0; i < 50; ++i) {
            if (writer) {
              auto g = co_await lock.write();
              ++a;
              co_await async::yield_now();
              ++b;
            } else {
              auto g = co_await lock.read();
              if (a != b) ++torn;
              co_await async::yield_now();
              if (a != b) ++torn;
            }
          }
        },
        asio::use_future));
  }
  for (auto& f : done) f.get();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(a, 8 * 50);
  EXPECT_EQ(b, a);
}

}  // namespace
}  // namespace tessarin::async
