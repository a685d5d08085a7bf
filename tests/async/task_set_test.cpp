#include "async/task_set.h"

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/co_run.h"
#include "async/errors.h"
#include "async/notifier.h"
#include "async/task_failure.h"
#include "async/yield.h"

namespace tessarin::async {
namespace {

using test::drain;
using test::start;

struct TaskSetTest : ::testing::Test {
  asio::io_context io;
  Notifier release;  // tasks below wait on it
  int finished = 0;
  int cancelled = 0;

  asio::awaitable<void> waiter() {
    try {
      co_await release.notified();
      ++finished;
    } catch (const std::exception& e) {
      if (is_cancellation(e)) ++cancelled;
      throw;
    }
  }
};

TEST_F(TaskSetTest, DestroyingTheSetCancelsItsTasks) {
  auto set = std::make_unique<TaskSet>(io.get_executor());
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(set->spawn(waiter(), "waiter"));
  drain(io);
  EXPECT_EQ(set->running(), 3u);
  set.reset();
  drain(io);
  EXPECT_EQ(cancelled, 3);
  EXPECT_TRUE(io.stopped());  // nothing left behind
}

// Spawned from the executor's own thread, a task runs up to its first
// suspension inside spawn(); its first steps may spawn into the same set.
TEST_F(TaskSetTest, ATaskMaySpawnIntoItsOwnSetBeforeItFirstSuspends) {
  TaskSet set(io.get_executor());
  bool inner_ran = false;
  auto inner = [&]() -> asio::awaitable<void> {
    inner_ran = true;
    co_return;
  };
  auto outer = [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(set.spawn(inner(), "inner"));
    co_await waiter();
  };
  asio::post(io, [&] { EXPECT_TRUE(set.spawn(outer(), "outer")); });
  drain(io);
  EXPECT_TRUE(inner_ran);
  EXPECT_EQ(set.running(), 1u);
  set.stop();
  drain(io);
  EXPECT_EQ(cancelled, 1);
}

TEST_F(TaskSetTest, FinishedTasksStayCountedUntilReaped) {
  TaskSet set(io.get_executor());
  set.spawn(waiter());
  set.spawn(waiter());
  drain(io);
  release.notify_one();
  drain(io);
  EXPECT_EQ(finished, 1);
  EXPECT_EQ(set.size(), 2u);
  EXPECT_EQ(set.running(), 1u);
  EXPECT_EQ(set.reap(), 1u);
  EXPECT_EQ(set.size(), 1u);
}

TEST_F(TaskSetTest, FailingTaskIsContained) {
  TaskSet set(io.get_executor());
  set.spawn([]() -> asio::awaitable<void> {
    throw std::runtime_error("boom");
    co_return;
  }(), "failing");
  drain(io);
  EXPECT_EQ(set.running(), 0u);
  EXPECT_EQ(set.reap(), 1u);
}

// The process's hook hears of a task that threw (its name and what it
// threw), never of one that was cancelled.
TEST_F(TaskSetTest, FailureHookSeesWhatATaskThrewButNotCancellation) {
  std::vector<std::pair<std::string, std::string>> failures;
  set_task_failure_hook([&](const std::string& name, std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      failures.emplace_back(name, x.what());
    }
  });
  auto set = std::make_unique<TaskSet>(io.get_executor());
  set->spawn([]() -> asio::awaitable<void> {
    throw std::runtime_error("boom");
    co_return;
  }(), "failing");
  set->spawn(waiter(), "waiter");
  drain(io);
  set.reset();
  drain(io);
  set_task_failure_hook({});
  EXPECT_EQ(cancelled, 1);
  EXPECT_EQ(failures, (std::vector<std::pair<std::string, std::string>>{{"failing", "boom"}}));
}

TEST_F(TaskSetTest, StopIsFinalAndJoinWaitsForTheCancelledTasks) {
  TaskSet set(io.get_executor());
  set.spawn(waiter());
  set.spawn(waiter());
  drain(io);
  bool joined = false;
  start(io, [&]() -> asio::awaitable<void> {
    co_await set.join();
    joined = true;
  });
  drain(io);
  EXPECT_FALSE(joined);
  set.stop();
  EXPECT_FALSE(set.spawn(waiter()));
  drain(io);
  EXPECT_TRUE(joined);
  EXPECT_EQ(cancelled, 2);
  EXPECT_EQ(set.size(), 0u);
}

TEST_F(TaskSetTest, JoinWaitsForTasksSpawnedMeanwhile) {
  TaskSet set(io.get_executor());
  set.spawn(waiter());
  bool joined = false;
  start(io, [&]() -> asio::awaitable<void> {
    co_await set.join();
    joined = true;
  });
  drain(io);
  set.spawn(waiter());
  release.notify_one();
  drain(io);
  EXPECT_FALSE(joined);
  release.notify_one();
  drain(io);
  EXPECT_TRUE(joined);
  EXPECT_EQ(finished, 2);
}

// The usual owner: holds the set, its task holds only a weak reference.
struct Owner : std::enable_shared_from_this<Owner> {
  explicit Owner(asio::any_io_executor ex) : tasks(std::move(ex)) {}
  void start(Notifier& n, bool& task_cancelled) {
    tasks.spawn(
        [](std::weak_ptr<Owner> self, Notifier& n, bool& task_cancelled) -> asio::awaitable<void> {
          try {
            for (;;) {
              co_await n.notified();
              if (auto s = self.lock()) ++s->ticks;
            }
          } catch (...) {
            task_cancelled = true;
            throw;
          }
        }(weak_from_this(), n, task_cancelled),
        "tick");
  }
  int ticks = 0;
  TaskSet tasks;
};

TEST_F(TaskSetTest, TaskDoesNotKeepItsOwnerAlive) {
  bool task_cancelled = false;
  auto owner = std::make_shared<Owner>(io.get_executor());
  std::weak_ptr<Owner> weak = owner;
  owner->start(release, task_cancelled);
  drain(io);
  release.notify_one();
  drain(io);
  EXPECT_EQ(owner->ticks, 1);
  owner.reset();
  EXPECT_TRUE(weak.expired());
  drain(io);
  EXPECT_TRUE(task_cancelled);
}

TEST_F(TaskSetTest, BackgroundJoinerReapsAndEndsWithTheSet) {
  auto set = std::make_shared<TaskSet>(io.get_executor());
  join_joinset_background(set, "UdpTunnelListener");
  for (int i = 0; i < 3; ++i) set->spawn(waiter());
  drain(io);
  EXPECT_EQ(set.use_count(), 1);  // the joiner holds no strong reference
  release.notify_one();
  release.notify_one();
  drain(io);
  EXPECT_EQ(finished, 2);
  EXPECT_EQ(set->size(), 1u);  // reaped without anyone asking
  set.reset();
  drain(io);
  EXPECT_EQ(cancelled, 1);
  EXPECT_TRUE(io.stopped());  // the joiner has ended too
}

// Stop from the main thread while tasks spin on four threads.
TEST(TaskSet, StopsTasksOnMultiThreadedExecutor) {
  asio::thread_pool pool(4);
  std::atomic<int> cancelled{0};
  TaskSet set(pool.get_executor());
  for (int i = 0; i < 100; ++i) {
    // Arguments, not captures: the coroutine outlives the lambda object.
    set.spawn([](std::atomic<int>& cancelled) -> asio::awaitable<void> {
      try {
        for (;;) co_await async::yield_now();
      } catch (const std::exception& e) {
        if (is_cancellation(e)) ++cancelled;
        throw;
      }
    }(cancelled));
  }
  set.stop();
  test::run_on(pool.get_executor(), set.join());
  EXPECT_EQ(cancelled.load(), 100);
  EXPECT_EQ(set.size(), 0u);
}

}  // namespace
}  // namespace tessarin::async
