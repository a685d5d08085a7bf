#include "async/clock.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "async/wall_clock.h"
#include "support/co_run.h"

namespace tessarin::async {
namespace {

using namespace std::chrono_literals;
using test::drain;
using test::start;

TEST(FakeClock, WakesDueSleepersInDeadlineThenArrivalOrder) {
  asio::io_context io;
  FakeClock clock;
  std::vector<std::string> woke;
  auto sleeper = [&](Duration d, std::string name) -> asio::awaitable<void> {
    co_await clock.sleep_for(d);
    woke.push_back(name);
  };
  start(io, sleeper(3s, "c"));
  start(io, sleeper(1s, "a1"));
  start(io, sleeper(2s, "b"));
  start(io, sleeper(1s, "a2"));
  drain(io);
  EXPECT_EQ(clock.sleepers(), 4u);
  EXPECT_EQ(clock.next_deadline(), clock.now() + 1s);

  clock.advance(999ms);
  drain(io);
  EXPECT_TRUE(woke.empty());

  clock.advance(1s + 1ms);  // now at +2s: a1, a2, b are due
  drain(io);
  EXPECT_EQ(woke, (std::vector<std::string>{"a1", "a2", "b"}));
  EXPECT_EQ(clock.sleepers(), 1u);

  clock.advance(1s);
  drain(io);
  EXPECT_EQ(woke.back(), "c");
  EXPECT_EQ(clock.sleepers(), 0u);
  EXPECT_TRUE(io.stopped());  // no sleeper left holding work
}

TEST(FakeClock, WallTimeMovesWithAdvance) {
  FakeClock clock;
  EXPECT_EQ(clock.wall_now(), FakeClock::kWallStart);
  clock.advance(std::chrono::seconds(61));
  EXPECT_EQ(clock.wall_now() - FakeClock::kWallStart, std::chrono::seconds(61));
  // Unix seconds follow the same wall time, not the system's.
  const auto start_s = std::chrono::duration_cast<std::chrono::seconds>(FakeClock::kWallStart.time_since_epoch());
  EXPECT_EQ(unix_seconds(clock), start_s.count() + 61);
}

TEST(FakeClock, PastDeadlineCompletesAtOnce) {
  asio::io_context io;
  FakeClock clock;
  bool done = false;
  start(io, [&]() -> asio::awaitable<void> {
    co_await clock.sleep_until(clock.now());
    co_await clock.sleep_for(-1s);
    done = true;
  });
  drain(io);
  EXPECT_TRUE(done);
}

TEST(FakeClock, CancelledSleepLeavesNoSleeper) {
  asio::io_context io;
  FakeClock clock;
  asio::cancellation_signal cancel;
  bool aborted = false;
  asio::co_spawn(io, clock.sleep_for(5s),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                   aborted = e != nullptr;
                 }));
  drain(io);
  EXPECT_EQ(clock.sleepers(), 1u);
  cancel.emit(asio::cancellation_type::terminal);
  drain(io);
  EXPECT_TRUE(aborted);
  EXPECT_EQ(clock.sleepers(), 0u);
  EXPECT_EQ(clock.next_deadline(), std::nullopt);
}

TEST(FakeClock, DestroyingClockAbortsSleepers) {
  asio::io_context io;
  auto clock = std::make_unique<FakeClock>();
  bool aborted = false;
  asio::co_spawn(io, clock->sleep_for(5s), [&](std::exception_ptr e) { aborted = e != nullptr; });
  drain(io);
  clock.reset();
  drain(io);
  EXPECT_TRUE(aborted);
}

// Deadlines of many connections' periodic work move onto one grid, so that
// their timers fall due together; a fake clock keeps every time as set.
TEST(SystemClock, CoalescedMovesOntoTheGridNeverEarlier) {
  const SystemClock clock;
  const auto g = SystemClock::kWakeGrain;
  const TimePoint on_grid(std::chrono::hours(5));
  const struct {
    Duration offset;
    Duration expected;
  } rows[] = {
      {0ns, 0ns},  // on the grid: unchanged
      {1ns, g},
      {g / 2, g},
      {g - 1ns, g},
      {g, g},
      {g + 1ns, 2 * g},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(clock.coalesced(on_grid + r.offset), on_grid + r.expected) << r.offset.count();
  }
  const auto now = clock.now();
  EXPECT_GE(clock.coalesced(now), now);
  EXPECT_LT(clock.coalesced(now) - now, g);
  EXPECT_EQ(clock.coalesced(clock.coalesced(now) + 1s), clock.coalesced(now) + 1s);  // whole seconds stay on it

  const FakeClock fake;
  const auto odd = fake.now() + 1234567ns;
  EXPECT_EQ(fake.coalesced(odd), odd);
}

TEST(SystemClock, SleepCompletesOnRealTimer) {
  asio::io_context io;
  auto clock = system_clock();
  auto before = clock->now();
  bool done = false;
  start(io, [&]() -> asio::awaitable<void> {
    co_await clock->sleep_for(1ms);
    done = true;
  });
  io.run();
  EXPECT_TRUE(done);
  EXPECT_GE(clock->now(), before + 1ms);
}

}  // namespace
}  // namespace tessarin::async
