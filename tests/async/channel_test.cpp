#include "async/channel.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/co_run.h"

namespace tessarin::async {
namespace {

using test::drain;
using test::start;

TEST(Channel, TrySendStopsAtCapacity) {
  asio::io_context io;
  Channel<int> ch(2);
  EXPECT_TRUE(ch.try_send(1));
  EXPECT_TRUE(ch.try_send(2));
  EXPECT_EQ(ch.try_send(3), async_error(Errc::full));
  EXPECT_EQ(ch.try_recv(), 1);
  EXPECT_TRUE(ch.try_send(3));
  EXPECT_EQ(ch.try_recv(), 2);
  EXPECT_EQ(ch.try_recv(), 3);
  EXPECT_EQ(ch.try_recv(), async_error(Errc::empty));
}

// The batch calls keep the ring's order across its wrap, stop at the limit
// and leave what did not fit with the caller.
TEST(Channel, BatchSendAndReceiveKeepOrderAndLimit) {
  Channel<int> ch(4);
  ASSERT_TRUE(ch.try_send(0));
  ASSERT_TRUE(ch.try_send(1));
  std::vector<int> got;
  EXPECT_EQ(ch.try_recv_many(got, 2), 2u);  // the head moves, so the next pushes wrap
  std::vector<int> run{2, 3, 4, 5, 6};
  EXPECT_EQ(ch.try_send_many_within(std::span(run), 3), 3u);
  EXPECT_EQ(run[3], 5);
  EXPECT_EQ(ch.try_send_many_within(std::span(run).subspan(3), 3), 0u);
  EXPECT_EQ(ch.try_send_many_within(std::span(run).subspan(3), 4), 1u);
  EXPECT_EQ(ch.try_recv_many(got, 10), 4u);
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(ch.try_recv_many(got, 10), 0u);
  ch.close();
  EXPECT_EQ(ch.try_send_many_within(std::span(run), 4), async_error(Errc::closed));
}

// One batch wakes as many parked peers as it has messages or room for.
TEST(Channel, BatchCallsWakeEveryPeerTheyServe) {
  asio::io_context io;
  Channel<int> ch(2);
  std::vector<int> received;
  for (int i = 0; i < 3; ++i) {
    start(io, [&]() -> asio::awaitable<void> { received.push_back(*co_await ch.recv()); });
  }
  drain(io);
  std::vector<int> two{7, 8};
  ASSERT_EQ(ch.try_send_many_within(std::span(two), 2), 2u);
  drain(io);
  EXPECT_EQ(received, (std::vector<int>{7, 8}));

  ASSERT_TRUE(ch.try_send(1));  // for the third receiver
  drain(io);
  ASSERT_EQ(received.size(), 3u);
  ASSERT_TRUE(ch.try_send(2));
  ASSERT_TRUE(ch.try_send(3));
  int sent = 0;
  for (int i = 0; i < 2; ++i) {
    start(io, [&]() -> asio::awaitable<void> {
      EXPECT_TRUE(co_await ch.send(9));
      ++sent;
    });
  }
  drain(io);
  EXPECT_EQ(sent, 0);
  std::vector<int> got;
  EXPECT_EQ(ch.try_recv_many(got, 2), 2u);
  drain(io);
  EXPECT_EQ(sent, 2);
  EXPECT_EQ(ch.size(), 2u);
}

TEST(Channel, SendWaitsWhileFull) {
  asio::io_context io;
  Channel<int> ch(1);
  int sent = 0;
  start(io, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(co_await ch.send(i));
      ++sent;
    }
  });
  drain(io);
  EXPECT_EQ(sent, 1);
  EXPECT_EQ(ch.try_recv(), 0);
  drain(io);
  EXPECT_EQ(sent, 2);
}

TEST(Channel, CloseKeepsBufferedMessagesAndFailsBlockedSenders) {
  asio::io_context io;
  Channel<int> ch(2);
  std::optional<AsyncResult<void>> blocked_send;
  ASSERT_TRUE(ch.try_send(1));
  ASSERT_TRUE(ch.try_send(2));
  start(io, [&]() -> asio::awaitable<void> { blocked_send = co_await ch.send(3); });
  drain(io);
  EXPECT_FALSE(blocked_send);
  ch.close();
  drain(io);
  EXPECT_EQ(blocked_send, async_error(Errc::closed));
  EXPECT_EQ(ch.try_send(4), async_error(Errc::closed));

  std::vector<AsyncResult<int>> got;
  start(io, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) got.push_back(co_await ch.recv());
    const auto sent = co_await ch.send(5);
    EXPECT_EQ(sent, async_error(Errc::closed));
  });
  drain(io);
  EXPECT_EQ(got, (std::vector<AsyncResult<int>>{1, 2, async_error(Errc::closed)}));
}

TEST(Channel, CloseWakesWaitingReceiver) {
  asio::io_context io;
  Channel<int> ch(4);
  std::optional<AsyncResult<int>> got;
  start(io, [&]() -> asio::awaitable<void> { got = co_await ch.recv(); });
  drain(io);
  EXPECT_FALSE(got);
  ch.close();
  drain(io);
  EXPECT_EQ(got, async_error(Errc::closed));
}

TEST(Channel, CancelledRecvUnwindsAsCancellation) {
  asio::io_context io;
  Channel<int> ch(4);
  asio::cancellation_signal cancel;
  std::exception_ptr error;
  asio::co_spawn(io, ch.recv(),
                 asio::bind_cancellation_slot(cancel.slot(),
                                              [&](std::exception_ptr e, AsyncResult<int>) { error = e; }));
  drain(io);
  cancel.emit(asio::cancellation_type::terminal);
  drain(io);
  ASSERT_TRUE(error);
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    EXPECT_TRUE(is_cancellation(e));
  }
  EXPECT_TRUE(ch.try_send(1));  // the channel is still usable
}

// Producers on several threads: nothing lost, each producer's order kept.
TEST(Channel, ManyProducersOneConsumer) {
  asio::thread_pool pool(4);
  Channel<int> ch(8);
  constexpr int kProducers = 4, kEach = 1000;
  std::vector<std::future<void>> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.push_back(asio::co_spawn(
        pool,
        [&, p]() -> asio::awaitable<void> {
          for (int i = 0; i < kEach; ++i) EXPECT_TRUE(co_await ch.send(p * kEach + i));
        },
        asio::use_future));
  }
  auto consumer = asio::co_spawn(
      pool,
      [&]() -> asio::awaitable<std::vector<int>> {
        std::vector<int> last(kProducers, -1);
        std::vector<int> counts(kProducers, 0);
        for (;;) {
          auto r = co_await ch.recv();
          if (!r) break;
          int p = *r / kEach;
          EXPECT_GT(*r, last[p]);
          last[p] = *r;
          ++counts[p];
        }
        co_return counts;
      },
      asio::use_future);
  for (auto& f : producers) f.get();
  ch.close();
  EXPECT_EQ(consumer.get(), std::vector<int>(kProducers, kEach));
}

}  // namespace
}  // namespace tessarin::async
