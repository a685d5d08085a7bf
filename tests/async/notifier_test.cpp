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

// One wait on two notifiers and a deadline 5 s away: which source ends it,
// what it returns, and what each notifier holds afterwards.
TEST(NotifiedAny, EndsOnTheFirstSource) {
  struct Case {
    const char* name;
    bool permit_a;       // stored before the wait
    int notify;          // -1: none, 0: a, 1: b (after the wait began)
    bool advance;        // the fake clock passes the deadline
    bool notify_after;   // notify b once the wait has ended
    bool expect_result;  // true: a notifier woke it
    bool a_left, b_left; // a permit left for a later notified()
  };
  const Case cases[] = {
      {"stored permit", true, -1, false, false, true, false, false},
      {"first notifier", false, 0, false, false, true, false, false},
      {"second notifier", false, 1, false, false, true, false, false},
      {"deadline", false, -1, true, false, false, false, false},
      {"late notify becomes a permit", false, 0, false, true, true, false, true},
      {"notify after the deadline", false, -1, true, true, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    FakeClock clock;
    Notifier a, b;
    if (c.permit_a) a.notify_one();
    std::optional<bool> r;
    start(io, [&]() -> asio::awaitable<void> { r = co_await notified_any(clock, clock.now() + 5s, {&a, &b}); });
    drain(io);
    if (c.notify == 0) a.notify_one();
    if (c.notify == 1) b.notify_one();
    clock.advance(c.advance ? 5s : 4s);
    drain(io);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, c.expect_result);
    if (c.notify_after) b.notify_one();
    EXPECT_EQ(clock.sleepers(), 0u);  // the alarm went with the wait
    bool got_a = false, got_b = false;
    start(io, [&]() -> asio::awaitable<void> {
      co_await a.notified();
      got_a = true;
    });
    start(io, [&]() -> asio::awaitable<void> {
      co_await b.notified();
      got_b = true;
    });
    drain(io);
    EXPECT_EQ(got_a, c.a_left);
    EXPECT_EQ(got_b, c.b_left);
    a.notify_all();
    b.notify_all();
    drain(io);
  }
}

TEST(NotifiedAny, CancelledWaitThrowsAndLeavesNoAlarm) {
  asio::io_context io;
  FakeClock clock;
  Notifier a;
  asio::cancellation_signal cancel;
  std::exception_ptr error;
  bool done = false;
  asio::co_spawn(io, notified_any(clock, clock.now() + 5s, {&a}),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, bool) {
                   error = e;
                   done = true;
                 }));
  drain(io);
  EXPECT_EQ(clock.sleepers(), 1u);
  cancel.emit(asio::cancellation_type::terminal);
  drain(io);
  ASSERT_TRUE(done);
  EXPECT_NE(error, nullptr);
  EXPECT_EQ(clock.sleepers(), 0u);
  a.notify_one();  // the cancelled waiter is skipped: a permit
  bool got = false;
  start(io, [&]() -> asio::awaitable<void> {
    co_await a.notified();
    got = true;
  });
  drain(io);
  EXPECT_TRUE(got);
}

// On the system clock the deadline comes from a real timer.
TEST(NotifiedAny, SystemClockDeadline) {
  asio::io_context io;
  Notifier a;
  SystemClock clock;
  const bool r = test::run_until_done(io, notified_any(clock, clock.now() + 20ms, {&a}));
  EXPECT_FALSE(r);
}

}  // namespace
}  // namespace tessarin::async
