#include "async/broadcast.h"

#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/co_run.h"

namespace tessarin::async {
namespace {

using test::drain;
using test::start;

TEST(Broadcast, SlowReceiverGetsLagThenNewestMessages) {
  struct Case {
    int sent;
    uint64_t lag;
    int first;  // oldest message still delivered
  };
  for (auto c : {Case{16, 0, 0}, Case{17, 1, 1}, Case{40, 24, 24}}) {
    SCOPED_TRACE(c.sent);
    Broadcast<int> ch(16);
    auto rx = ch.subscribe();
    for (int i = 0; i < c.sent; ++i) EXPECT_EQ(ch.send(i), 1u);
    if (c.lag) {
      EXPECT_EQ(rx.try_recv(), async_error(Errc::lagged, c.lag));
    }
    for (int i = c.first; i < c.sent; ++i) EXPECT_EQ(rx.try_recv(), i);
    EXPECT_EQ(rx.try_recv(), async_error(Errc::empty));
  }
}

// A receive with a deadline 5 s away: what ends it, and that the alarm goes
// with it.
TEST(Broadcast, RecvUntilEndsOnAMessageTheEndOrTheDeadline) {
  using namespace std::chrono_literals;
  enum class Then { Send, Close, Advance, SendThenAdvance };
  struct Case {
    const char* name;
    Then then;
    AsyncResult<int> expect;
  };
  const Case cases[] = {
      {"message", Then::Send, 7},
      {"closed", Then::Close, async_error(Errc::closed)},
      {"deadline", Then::Advance, async_error(Errc::timed_out)},
      {"message before the deadline", Then::SendThenAdvance, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    FakeClock clock;
    std::optional<Broadcast<int>> ch(std::in_place, 4);
    auto rx = ch->subscribe();
    std::optional<AsyncResult<int>> r;
    start(io, [&]() -> asio::awaitable<void> { r = co_await rx.recv_until(clock, clock.now() + 5s); });
    drain(io);
    EXPECT_FALSE(r.has_value());
    if (c.then == Then::Send || c.then == Then::SendThenAdvance) ch->send(7);
    if (c.then == Then::Close) ch.reset();
    if (c.then == Then::Advance || c.then == Then::SendThenAdvance) clock.advance(5s);
    drain(io);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, c.expect);
    EXPECT_EQ(clock.sleepers(), 0u);
  }
}

TEST(Broadcast, SendCountsReceiversAndSubscribersSeeOnlyLaterMessages) {
  Broadcast<int> ch(4);
  EXPECT_EQ(ch.send(0), 0u);  // nobody listens: dropped
  auto a = ch.subscribe();
  EXPECT_EQ(ch.send(1), 1u);
  auto b = ch.subscribe();
  EXPECT_EQ(ch.send(2), 2u);
  EXPECT_EQ(a.try_recv(), 1);
  EXPECT_EQ(a.try_recv(), 2);
  EXPECT_EQ(b.try_recv(), 2);
  { auto gone = std::move(a); }
  EXPECT_EQ(ch.receiver_count(), 1u);
  EXPECT_EQ(ch.send(3), 1u);
}

// The last receiver of a channel whose sender is gone frees the shared state
// as it leaves; it must not touch the state's lock afterwards (ASan or
// valgrind would report the use after free).
TEST(Broadcast, LastReceiverOutlivingTheSenderLeavesCleanly) {
  auto rx = std::make_unique<Broadcast<int>::Receiver>(Broadcast<int>(4).subscribe());
  EXPECT_EQ(rx->try_recv(), async_error(Errc::closed));
  rx.reset();
}

// A message pushed out of the ring is destroyed after the channel's lock is
// released: its destructor may use the channel (it would hang under it).
TEST(Broadcast, MessagePushedOutIsDestroyedOutsideTheLock) {
  struct Touch {
    std::function<void()> f;
    ~Touch() {
      if (f) f();
    }
  };
  Broadcast<std::shared_ptr<Touch>> ch(1);
  auto rx = ch.subscribe();
  size_t seen = 0;
  auto msg = std::make_shared<Touch>();
  msg->f = [&] { seen = ch.receiver_count(); };
  ch.send(std::move(msg));
  EXPECT_EQ(seen, 0u);              // still kept
  EXPECT_EQ(ch.send(nullptr), 1u);  // pushes it out
  EXPECT_EQ(seen, 1u);
}

TEST(Broadcast, RecvWaitsAndLastSenderDropClosesAfterDrain) {
  asio::io_context io;
  auto ch = std::make_unique<Broadcast<int>>(4);
  auto rx = ch->subscribe();
  std::vector<AsyncResult<int>> got;
  start(io, [&]() -> asio::awaitable<void> {
    for (;;) {
      auto r = co_await rx.recv();
      got.push_back(r);
      if (!r && r.error().code == Errc::closed) co_return;
    }
  });
  drain(io);
  EXPECT_TRUE(got.empty());
  ch->send(1);
  drain(io);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], 1);
  auto copy = *ch;
  ch->send(2);
  ch.reset();  // a copy still sends
  copy.send(3);
  { auto gone = std::move(copy); }
  drain(io);
  EXPECT_EQ(got, (std::vector<AsyncResult<int>>{1, 2, 3, async_error(Errc::closed)}));
}

// Receivers on pool threads: every message is either received, in order, or
// counted in a lag report.
TEST(Broadcast, AccountsForEveryMessageAcrossThreads) {
  asio::thread_pool pool(4);
  Broadcast<int> ch(8);
  constexpr int kMessages = 5000;
  std::vector<Broadcast<int>::Receiver> rxs;
  for (int i = 0; i < 3; ++i) rxs.push_back(ch.subscribe());
  std::vector<std::future<bool>> results;
  for (auto& rx : rxs) {
    results.push_back(asio::co_spawn(
        pool,
        [&rx]() -> asio::awaitable<bool> {
          uint64_t seen = 0;
          int last = -1;
          for (;;) {
            auto r = co_await rx.recv();
            if (r) {
              if (*r <= last) co_return false;
              last = *r;
              ++seen;
            } else if (r.error().code == Errc::lagged) {
              seen += r.error().lagged;
            } else {
              co_return r.error().code == Errc::closed && seen == kMessages;
            }
          }
        },
        asio::use_future));
  }
  std::thread producer([ch]() mutable {
    for (int i = 0; i < kMessages; ++i) ch.send(i);
  });
  producer.join();
  ch.close();
  for (auto& f : results) EXPECT_TRUE(f.get());
}

}  // namespace
}  // namespace tessarin::async
