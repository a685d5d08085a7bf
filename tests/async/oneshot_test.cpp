#include "async/oneshot.h"

#include <string>

#include <gtest/gtest.h>

#include "support/co_run.h"

namespace tessarin::async {
namespace {

using test::drain;
using test::start;

TEST(OneShot, ReceiverAwaitsTheValue) {
  asio::io_context io;
  auto [tx, rx] = make_oneshot<std::string>();
  std::optional<AsyncResult<std::string>> got;
  start(io, [&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
    EXPECT_EQ(rx.try_recv(), async_error(Errc::empty));
    got = co_await rx.recv();
  });
  drain(io);
  EXPECT_FALSE(got);
  EXPECT_FALSE(tx.is_closed());
  EXPECT_TRUE(tx.send("reply"));
  drain(io);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "reply");
}

TEST(OneShot, DroppedSenderGivesClosed) {
  asio::io_context io;
  auto [tx, rx] = make_oneshot<int>();
  std::optional<AsyncResult<int>> got;
  start(io, [&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
    got = co_await rx.recv();
  });
  drain(io);
  { auto gone = std::move(tx); }
  drain(io);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, async_error(Errc::closed));
}

TEST(OneShot, SendToDroppedReceiverFails) {
  auto [tx, rx] = make_oneshot<int>();
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send(1));
}

TEST(OneShot, ValueSentBeforeRecvIsKeptAndTakenOnce) {
  asio::io_context io;
  auto [tx, rx] = make_oneshot<int>();
  EXPECT_TRUE(tx.send(7));
  EXPECT_FALSE(tx.send(8));  // one shot only
  EXPECT_EQ(rx.try_recv(), 7);
  EXPECT_EQ(rx.try_recv(), async_error(Errc::closed));
}

}  // namespace
}  // namespace tessarin::async
