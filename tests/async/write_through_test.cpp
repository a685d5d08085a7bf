#include "async/write_through.h"

#include <gtest/gtest.h>

#include "async/task_set.h"
#include "support/co_run.h"

namespace tessarin::async {
namespace {

using test::drain;

struct Sink {};
using Queue = WriteThroughQueue<int, Sink>;

asio::awaitable<void> take_next(Queue& q, bool& returned) {
  co_await q.next();
  returned = true;
}

struct WriteThroughTest : ::testing::Test {
  asio::io_context io;
  Queue q{8};
  std::shared_ptr<Sink> sink = std::make_shared<Sink>();

  WriteThroughTest() { q.attach(sink); }

  // What a producer does when it does not write directly.
  void queue_one(int v) {
    auto lock = q.lock();
    ASSERT_TRUE(q.channel().try_send(v));
    q.add_pending_locked(1);
  }
  bool direct_claimable() {
    auto lock = q.lock();
    auto s = q.claim_direct_locked();
    if (s) q.end_direct_locked();
    return s != nullptr;
  }
};

TEST_F(WriteThroughTest, DirectWritesWaitForWhatIsQueued) {
  auto lock = q.lock();
  ASSERT_EQ(q.claim_direct_locked(), sink);
  EXPECT_EQ(q.claim_direct_locked(), nullptr) << "one direct writer at a time";
  lock.unlock();
  queue_one(1);
  lock.lock();
  q.end_direct_locked();
  EXPECT_EQ(q.claim_direct_locked(), nullptr) << "a direct write would overtake the queued item";
  lock.unlock();

  std::optional<int> got;
  test::start(io, [&]() -> asio::awaitable<void> { got = co_await q.next(); });
  drain(io);
  ASSERT_EQ(got, 1);
  EXPECT_FALSE(direct_claimable()) << "the task has the sink";
  q.release(1);
  EXPECT_TRUE(direct_claimable());
}

// The task takes an item, then waits for a producer's direct write to end,
// and is cancelled there: the item is lost, and must stop counting as
// pending, or no producer would ever write directly again.
TEST_F(WriteThroughTest, ACancelledWaitForTheSinkForgetsItsItem) {
  auto lock = q.lock();
  ASSERT_EQ(q.claim_direct_locked(), sink);
  lock.unlock();
  queue_one(1);

  TaskSet tasks(io.get_executor());
  bool returned = false;
  tasks.spawn(take_next(q, returned));
  drain(io);
  tasks.stop();
  drain(io);
  EXPECT_FALSE(returned);

  lock.lock();
  q.end_direct_locked();
  lock.unlock();
  EXPECT_TRUE(direct_claimable());
}

TEST_F(WriteThroughTest, CloseEndsDirectWritesAndTheTaskAfterTheQueue) {
  queue_one(1);
  q.close();
  EXPECT_FALSE(direct_claimable());
  std::vector<std::optional<int>> got;
  test::start(io, [&]() -> asio::awaitable<void> {
    got.push_back(co_await q.next());
    q.release(1);
    got.push_back(co_await q.next());
  });
  drain(io);
  EXPECT_EQ(got, (std::vector<std::optional<int>>{1, std::nullopt}));
}

}  // namespace
}  // namespace tessarin::async
