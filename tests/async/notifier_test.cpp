#include "async/notifier.h"

#include <gtest/gtest.h>

#include "support/co_run.h"
#include "async/timeout.h"

namespace tessarin::async {
namespace {

using namespace std::chrono_literals;
using test::drain;
using test::start;

struct NotifierTest : ::testing::Test {
  asio::io_context io;
  Notifier n;
  int woken = 0;

  void wait_once() {
    start(io, [this]() -> asio::awaitable<void> {
      co_await n.notified();
      ++woken;
    });
  }
};

TEST_F(NotifierTest, NotifyOneWithoutWaiterStoresOnePermit) {
  n.notify_one();
  n.notify_one();  // permits do not add up
  wait_once();
  wait_once();
  drain(io);
  EXPECT_EQ(woken, 1);
  n.notify_one();
  drain(io);
  EXPECT_EQ(woken, 2);
}

TEST_F(NotifierTest, NotifyOneWakesOneNotifyAllWakesCurrentWaiters) {
  wait_once();
  wait_once();
  wait_once();
  drain(io);
  n.notify_one();
  drain(io);
  EXPECT_EQ(woken, 1);
  n.notify_all();
  drain(io);
  EXPECT_EQ(woken, 3);
  // notify_all stored nothing for later waiters.
  wait_once();
  drain(io);
  EXPECT_EQ(woken, 3);
  n.notify_one();
  drain(io);
  EXPECT_EQ(woken, 4);
}

TEST_F(NotifierTest, CancelledWaiterDoesNotSwallowNotification) {
  FakeClock clock;
  std::optional<AsyncResult<void>> r;
  start(io, [&]() -> asio::awaitable<void> {
    r = co_await with_timeout(clock, n.notified(), 1s);
  });
  drain(io);
  clock.advance(1s);
  drain(io);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, async_error(Errc::timed_out));
  n.notify_one();  // nobody waits now: becomes a permit
  wait_once();
  drain(io);
  EXPECT_EQ(woken, 1);
}

TEST(Notifier, DestroyingAbortsWaiters) {
  asio::io_context io;
  auto n = std::make_unique<Notifier>();
  bool aborted = false;
  asio::co_spawn(io, n->notified(), [&](std::exception_ptr e) { aborted = e != nullptr; });
  drain(io);
  n.reset();
  drain(io);
  EXPECT_TRUE(aborted);
}

}  // namespace
}  // namespace tessarin::async
