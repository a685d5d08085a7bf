#include "async/timeout.h"

#include <gtest/gtest.h>

#include "support/co_run.h"
#include "async/channel.h"
#include "async/notifier.h"
#include "async/task_set.h"

namespace tessarin::async {
namespace {

using namespace std::chrono_literals;
using test::drain;
using test::start;

struct TimeoutTest : ::testing::Test {
  asio::io_context io;
  FakeClock clock;
  Notifier n;
  bool op_cancelled = false;

  // Waits for `n`, then yields 42; records whether it was cancelled.
  asio::awaitable<int> op() {
    try {
      co_await n.notified();
    } catch (const std::exception& e) {
      op_cancelled = is_cancellation(e);
      throw;
    }
    co_return 42;
  }
};

TEST_F(TimeoutTest, OperationFirstGivesItsValue) {
  std::optional<AsyncResult<int>> r;
  start(io, [&]() -> asio::awaitable<void> { r = co_await with_timeout(clock, op(), 5s); });
  drain(io);
  n.notify_one();
  drain(io);
  EXPECT_EQ(r, 42);
  EXPECT_EQ(clock.sleepers(), 0u);  // the losing sleep was cancelled
}

TEST_F(TimeoutTest, DeadlineFirstCancelsTheOperation) {
  std::optional<AsyncResult<int>> r;
  start(io, [&]() -> asio::awaitable<void> { r = co_await with_timeout(clock, op(), 5s); });
  drain(io);
  clock.advance(4s);
  drain(io);
  EXPECT_FALSE(r);
  clock.advance(1s);
  drain(io);
  EXPECT_EQ(r, async_error(Errc::timed_out));
  EXPECT_TRUE(op_cancelled);
  EXPECT_TRUE(io.stopped());  // nothing of the race is left behind
}

TEST_F(TimeoutTest, AsyncResultOperationsAreFlattened) {
  Channel<int> ch(1);
  std::optional<AsyncResult<int>> first, second;
  start(io, [&]() -> asio::awaitable<void> {
    first = co_await with_timeout(clock, ch.recv(), 1s);
    second = co_await with_timeout(clock, ch.recv(), 1s);
  });
  ASSERT_TRUE(ch.try_send(9));
  drain(io);
  ch.close();
  drain(io);
  EXPECT_EQ(first, 9);
  EXPECT_EQ(second, async_error(Errc::closed));
}

TEST_F(TimeoutTest, VoidOperation) {
  std::optional<AsyncResult<void>> r;
  start(io, [&]() -> asio::awaitable<void> {
    r = co_await with_deadline(clock, n.notified(), clock.now() + 1s);
  });
  drain(io);
  n.notify_all();
  drain(io);
  EXPECT_EQ(r, AsyncResult<void>{});
}

// Cancelled from outside, the race ends as one cancellation, as a plain wait
// would, not as a bundle of both branches' aborts.
TEST_F(TimeoutTest, OutsideCancellationEndsAsOneCancellation) {
  std::exception_ptr thrown;
  TaskSet tasks(io.get_executor());
  tasks.spawn(
      [](TimeoutTest& t, std::exception_ptr& out) -> asio::awaitable<void> {
        try {
          co_await with_timeout(t.clock, t.op(), 5s);
        } catch (...) {
          out = std::current_exception();
          throw;
        }
      }(*this, thrown),
      "race");
  drain(io);
  tasks.stop();
  drain(io);
  ASSERT_TRUE(thrown);
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& e) {
    EXPECT_TRUE(is_cancellation(e)) << e.what();
  }
  EXPECT_TRUE(op_cancelled);
}

}  // namespace
}  // namespace tessarin::async
