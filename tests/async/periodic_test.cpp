#include "async/periodic.h"

#include <gtest/gtest.h>

#include "async/runtime_tasks.h"
#include "support/co_run.h"

namespace tessarin::async {
namespace {

using namespace std::chrono_literals;
using test::drain;

TEST(Periodic, StepsAtOnceThenEveryIntervalUntilItSaysStop) {
  asio::io_context io;
  auto clock = std::make_shared<FakeClock>();
  TaskSet tasks(io.get_executor());
  int steps = 0;
  ASSERT_TRUE(spawn_periodic(tasks, clock, 10s, [&] { return ++steps < 3; }, "count"));
  drain(io);
  EXPECT_EQ(steps, 1);
  clock->advance(9s);
  drain(io);
  EXPECT_EQ(steps, 1);
  clock->advance(1s);
  drain(io);
  EXPECT_EQ(steps, 2);
  clock->advance(10s);
  drain(io);
  EXPECT_EQ(steps, 3);  // said stop
  clock->advance(10s);
  drain(io);
  EXPECT_EQ(steps, 3);
  EXPECT_EQ(tasks.running(), 0u);
}

TEST(Periodic, StopEndsTheLoopWithoutAnotherStep) {
  asio::io_context io;
  auto clock = std::make_shared<FakeClock>();
  TaskSet tasks(io.get_executor());
  int steps = 0;
  spawn_periodic(tasks, clock, 1s, [&] { return ++steps, true; }, "count");
  drain(io);
  ASSERT_EQ(steps, 1);
  tasks.stop();
  clock->advance(1s);
  drain(io);
  EXPECT_EQ(steps, 1);
  EXPECT_EQ(tasks.running(), 0u);
  EXPECT_FALSE(spawn_periodic(tasks, clock, 1s, [] { return true; }, "late"));
}

TEST(Periodic, AfterIntervalWaitsForTheFirstStep) {
  asio::io_context io;
  auto clock = std::make_shared<FakeClock>();
  TaskSet tasks(io.get_executor());
  int steps = 0;
  spawn_periodic(tasks, clock, 10s, [&] { return ++steps, true; }, "count", {.first = FirstStep::AfterInterval});
  drain(io);
  EXPECT_EQ(steps, 0);
  clock->advance(9s);
  drain(io);
  EXPECT_EQ(steps, 0);
  clock->advance(1s);
  drain(io);
  EXPECT_EQ(steps, 1);
  clock->advance(10s);
  drain(io);
  EXPECT_EQ(steps, 2);
  tasks.stop();
  drain(io);
  EXPECT_EQ(tasks.running(), 0u);
}

// A step that waits 3 s, then says stop at its third run.
asio::awaitable<bool> slow_step(FakeClock& clock, int& started, int& finished) {
  ++started;
  co_await clock.sleep_for(3s);
  co_return ++finished < 3;
}

TEST(Periodic, AWaitingStepsIntervalCountsFromItsEnd) {
  asio::io_context io;
  auto clock = std::make_shared<FakeClock>();
  TaskSet tasks(io.get_executor());
  int started = 0;
  int finished = 0;
  ASSERT_TRUE(spawn_periodic(tasks, clock, 10s, PeriodicAsyncStep([&] { return slow_step(*clock, started, finished); }),
                             "slow"));
  const auto at = [&](Duration d) {
    clock->advance(d);
    drain(io);
  };
  drain(io);
  EXPECT_EQ(started, 1);
  at(3s);
  EXPECT_EQ(finished, 1);
  at(9s);  // 12 s: 9 s after the step's end
  EXPECT_EQ(started, 1);
  at(1s);
  EXPECT_EQ(started, 2);
  for (auto d : {3s, 10s, 3s}) at(d);
  EXPECT_EQ(finished, 3);  // said stop
  at(20s);
  EXPECT_EQ(started, 3);
  EXPECT_EQ(tasks.running(), 0u);
}

TEST(Periodic, WhileAliveEndsOnceTheOwnerIsGoneAndDoesNotKeepItAlive) {
  struct Case {
    const char* name;
    FirstStep first;
    int steps_before_release;  // steps seen while the owner lives (at 0s and 5s)
  };
  for (const auto& c : {Case{"now", FirstStep::Now, 2}, Case{"after interval", FirstStep::AfterInterval, 1}}) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto clock = std::make_shared<FakeClock>();
    TaskSet tasks(io.get_executor());
    auto owner = std::make_shared<int>(0);
    spawn_periodic(tasks, clock, 5s, while_alive(std::weak_ptr<int>(owner), [](int& n) { ++n; }), "sweep",
                   {.first = c.first});
    drain(io);
    clock->advance(5s);
    drain(io);
    EXPECT_EQ(*owner, c.steps_before_release);
    std::weak_ptr<int> watch = owner;
    owner.reset();
    EXPECT_TRUE(watch.expired());  // the loop held no strong reference
    clock->advance(5s);
    drain(io);
    EXPECT_EQ(tasks.running(), 0u);
  }
}

TEST(RuntimeTasks, OneSetPerIoContextStoppedWithIt) {
  auto io = std::make_unique<asio::io_context>();
  auto& a = runtime_tasks(io->get_executor());
  EXPECT_EQ(&a, &runtime_tasks(asio::any_io_executor(io->get_executor())));
  asio::io_context other;
  EXPECT_NE(&a, &runtime_tasks(other.get_executor()));

  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = alive;
  // A real timer: its pending wait belongs to the io_context.
  a.spawn([](std::shared_ptr<int> /*held until the task ends*/) -> asio::awaitable<void> {
    co_await system_clock()->sleep_for(1h);
  }(std::move(alive)));
  drain(*io);
  EXPECT_FALSE(watch.expired());
  io.reset();  // the runtime ends: its tasks go with it
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace tessarin::async
