#include "tunnel/ring.h"

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include "support/co_run.h"

namespace tessarin::tunnel {
namespace {

namespace asio = boost::asio;

ZCPacket packet_with(uint32_t n) {
  std::array<uint8_t, 4> b;
  store_u32_le(b.data(), n);
  return ZCPacket::new_with_payload(b);
}
uint32_t number_of(const ZCPacket& p) { return load_u32_le(p.payload().data()); }

// Sends packets 0..count-1 and closes the sink, on `io`.
void spawn_numbered_writer(asio::io_context& io, RingSink& sink, uint32_t count,
                           std::atomic<std::thread::id>* thread = nullptr) {
  asio::co_spawn(io, [&sink, count, thread]() -> asio::awaitable<void> {
    if (thread) *thread = std::this_thread::get_id();
    for (uint32_t i = 0; i < count; ++i) {
      if (!co_await sink.ready()) co_return;
      (void)sink.start_send(packet_with(i));
    }
    co_await sink.close();
  }, asio::detached);
}

struct RingFixture : ::testing::Test {
  asio::io_context io;
  std::shared_ptr<RingTunnel> ring = RingTunnel::create();
  std::unique_ptr<RingSink> sink = std::make_unique<RingSink>(ring);
  std::unique_ptr<RingStream> stream = std::make_unique<RingStream>(ring);

  template <class T>
  T run(asio::awaitable<T> aw) {
    return test::run_all(io, std::move(aw));
  }
  void send(uint32_t n) {
    ASSERT_TRUE(run(sink->ready()));
    ASSERT_TRUE(sink->start_send(packet_with(n)));
  }
};

TEST_F(RingFixture, FullRingBlocksWriterUntilReaderTakesOne) {
  for (uint32_t i = 0; i < kRingCapacity; ++i) send(i);
  bool ready = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await sink->ready());
    ready = true;
  }, asio::detached);
  io.poll();
  EXPECT_FALSE(ready);
  auto first = run(stream->next());
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(number_of(**first), 0u);
  io.run();
  EXPECT_TRUE(ready);
}

TEST_F(RingFixture, ClosedSinkDrainsInOrderThenEnds) {
  for (uint32_t i = 1; i <= 3; ++i) send(i);
  ASSERT_TRUE(run(sink->close()));
  for (uint32_t i = 1; i <= 3; ++i) {
    auto p = run(stream->next());
    ASSERT_TRUE(p && *p);
    EXPECT_EQ(number_of(**p), i);
  }
  EXPECT_FALSE(run(stream->next()));
}

TEST_F(RingFixture, WaitingReaderSeesEndWhenSinkDropped) {
  std::optional<std::optional<TunnelResult<ZCPacket>>> got;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { got = co_await stream->next(); }, asio::detached);
  io.poll();
  EXPECT_FALSE(got);
  sink.reset();
  io.run();
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
}

TEST_F(RingFixture, DroppedStreamMakesReadyFailWithShutdown) {
  send(1);
  stream.reset();
  auto r = run(sink->ready());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), TunnelError::Kind::Shutdown);
  EXPECT_EQ(sink->try_send(packet_with(2)).error().kind(), TunnelError::Kind::Shutdown);
}

TEST_F(RingFixture, TrySendReportsFullWithoutWaiting) {
  for (uint32_t i = 0; i < kRingCapacity; ++i) ASSERT_TRUE(sink->try_send(packet_with(i)));
  EXPECT_EQ(sink->try_send(packet_with(999)).error().kind(), TunnelError::Kind::BufferFull);
}

// A direct write (the MPSC queue's, on the sender's call) is taken while
// the ring has room; a full ring leaves the packet untouched, a ring whose
// reader is gone refuses it.
TEST_F(RingFixture, DirectWritesTakeWhileThereIsRoom) {
  ASSERT_TRUE(sink->writes_without_wait());
  for (uint32_t i = 0; i < kRingCapacity; ++i) {
    auto p = packet_with(i);
    ASSERT_EQ(sink->try_write(p), ZCPacketSink::TryWrite::Written);
  }
  auto extra = packet_with(999);
  EXPECT_EQ(sink->try_write(extra), ZCPacketSink::TryWrite::WouldBlock);
  EXPECT_EQ(number_of(extra), 999u);
  for (uint32_t i = 0; i < kRingCapacity; ++i) EXPECT_EQ(number_of(*stream->try_next()), i);
  EXPECT_EQ(sink->try_write(extra), ZCPacketSink::TryWrite::Written);
  stream.reset();
  auto late = packet_with(1000);
  EXPECT_EQ(sink->try_write(late).error().kind(), TunnelError::Kind::Shutdown);
}

// A burst pushed with Wake::Later (or start_send) reaches a parked reader
// on one wake_reader() (or flush); before it, the reader stays parked.
TEST_F(RingFixture, ABurstPushedLaterWakesTheReaderOnce) {
  for (bool by_start_send : {false, true}) {
    SCOPED_TRACE(by_start_send ? "start_send and flush" : "try_send and wake_reader");
    std::vector<uint32_t> got;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      auto p = co_await stream->next();
      if (!p || !*p) co_return;
      got.push_back(number_of(**p));
      while (auto more = stream->try_next()) got.push_back(number_of(*more));
    }, asio::detached);
    io.restart();
    io.poll();
    for (uint32_t i = 0; i < 5; ++i) {
      if (by_start_send) {
        ASSERT_TRUE(sink->start_send(packet_with(i)));
      } else {
        ASSERT_TRUE(sink->try_send(packet_with(i), RingSink::Wake::Later));
      }
    }
    io.poll();
    EXPECT_TRUE(got.empty());
    if (by_start_send) {
      ASSERT_TRUE(run(sink->flush()));
    } else {
      sink->wake_reader();
    }
    io.restart();
    io.run();
    EXPECT_EQ(got, (std::vector<uint32_t>{0, 1, 2, 3, 4}));
  }
}

// try_next does not wake a writer waiting for room per packet, but it
// must wake it once the reader stops: whichever way the drain ends, the
// writer gets its room.
TEST_F(RingFixture, AWriterWaitingForRoomHearsOfEveryDrain) {
  enum class Drain { OneThenNext, WakeEvery, ToEmpty };
  for (auto how : {Drain::OneThenNext, Drain::WakeEvery, Drain::ToEmpty}) {
    SCOPED_TRACE(static_cast<int>(how));
    auto r = RingTunnel::create();
    RingSink w(r);
    RingStream rd(r);
    for (uint32_t i = 0; i < kRingCapacity; ++i) ASSERT_TRUE(w.try_send(packet_with(i)));
    bool ready = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      EXPECT_TRUE(co_await w.ready());
      ready = true;
    }, asio::detached);
    io.restart();
    io.poll();
    ASSERT_FALSE(ready);
    switch (how) {
      case Drain::OneThenNext: {
        ASSERT_TRUE(rd.try_next());
        auto p = run(rd.next());
        ASSERT_TRUE(p && *p);
        EXPECT_EQ(number_of(**p), 1u);
        break;
      }
      case Drain::WakeEvery:
        for (size_t i = 0; i < RingStream::kWakeWriterEvery; ++i) ASSERT_TRUE(rd.try_next());
        break;
      case Drain::ToEmpty:
        while (rd.try_next()) {
        }
        break;
    }
    io.restart();
    io.run();
    EXPECT_TRUE(ready);
  }
}

// A ring made larger holds that many (rounded up to a power of two) and
// still wraps in order.
TEST(Ring, CapacityIsRoundedUpAndWraps) {
  auto ring = RingTunnel::create(300);
  auto sink = std::make_unique<RingSink>(ring);
  auto stream = std::make_unique<RingStream>(ring);
  for (uint32_t round = 0; round < 3; ++round) {
    for (uint32_t i = 0; i < 512; ++i) ASSERT_TRUE(sink->try_send(packet_with(round * 1000 + i))) << i;
    EXPECT_EQ(sink->try_send(packet_with(9999)).error().kind(), TunnelError::Kind::BufferFull);
    for (uint32_t i = 0; i < 512; ++i) ASSERT_EQ(number_of(*stream->try_next()), round * 1000 + i);
  }
}

TEST_F(RingFixture, DebugFormAndIds) {
  for (uint32_t i = 0; i < 5; ++i) send(i);
  EXPECT_EQ(stream->debug_string(), "RingStream { id: " + ring_id_text(ring->id()) + ", len: 5, cap: 128 }");
  EXPECT_NE(RingTunnel::create()->id(), RingTunnel::create()->id());
  auto parsed = parse_ring_id(ring_id_text(ring->id()));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, ring->id());
  EXPECT_FALSE(parse_ring_id("not-a-uuid"));
}

TEST_F(RingFixture, CancelledReaderCanWaitAgain) {
  asio::cancellation_signal cancel;
  std::optional<std::optional<TunnelResult<ZCPacket>>> got;
  asio::co_spawn(io, stream->next(),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, auto r) { got = std::move(r); }));
  io.poll();
  EXPECT_FALSE(got);
  cancel.emit(asio::cancellation_type::terminal);
  io.run();
  io.restart();
  ASSERT_TRUE(got && *got);
  EXPECT_FALSE(**got);  // an error value, not a packet
  send(7);
  auto p = run(stream->next());
  ASSERT_TRUE(p && *p);
  EXPECT_EQ(number_of(**p), 7u);
}

// A parked reader is known to its io_context: destroying the context frees
// the waiting task and with it the ring it holds.
TEST(Ring, ParkedReaderGoesWithItsContext) {
  std::weak_ptr<RingStream> watch;
  auto ring = RingTunnel::create();
  RingSink sink(ring);  // held open: the reader waits for good
  {
    asio::io_context io;
    auto stream = std::make_shared<RingStream>(ring);
    watch = stream;
    asio::co_spawn(io, [](std::shared_ptr<RingStream> s) -> asio::awaitable<void> {
      (void)co_await s->next();
    }(std::move(stream)), asio::detached);
    io.poll();
    EXPECT_FALSE(watch.expired());
  }
  EXPECT_TRUE(watch.expired());
}

// Wakes that race with parking are never lost: a writer on another thread
// pushes a burst (one to eight packets) and waits for the reader to take it,
// so almost every burst meets a parked or parking reader, or one that is
// about to use up the wake of the burst before. A lost wake leaves the reader
// parked for good; the writer then gives up after a minute and says so.
TEST(Ring, NoWakeLostBetweenThreads) {
  constexpr uint32_t kCount = 100000;
  auto ring = RingTunnel::create();
  RingSink sink(ring);
  RingStream stream(ring);
  asio::io_context io;
  std::atomic<uint32_t> taken{0};
  std::atomic<bool> failed{false}, stuck{false};
  std::thread writer([&] {
    uint32_t i = 0;
    for (uint32_t burst = 1; i < kCount && !failed; burst = burst % 8 + 1) {
      for (uint32_t k = 0; k < burst && i < kCount; ++k, ++i) {
        while (!sink.try_send(packet_with(i))) std::this_thread::yield();
      }
      auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
      while (taken.load() < i && !failed) {
        if (std::chrono::steady_clock::now() > give_up) {
          stuck = true;
          io.stop();
          return;
        }
        std::this_thread::yield();
      }
    }
  });
  uint32_t got = 0;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    while (got < kCount) {
      auto p = co_await stream.next();
      if (!p || !*p || number_of(**p) != got) {
        failed = true;
        co_return;
      }
      taken.store(++got);
    }
  }, asio::detached);
  io.run();
  writer.join();
  EXPECT_FALSE(stuck) << "the reader missed the wake of packet " << got;
  EXPECT_EQ(got, kCount);
}

struct CrossThreadRun {
  uint32_t got = 0;
  bool in_order = true;
  bool on_writer = false;  // the reader ran on the writer's thread
};

// Numbered packets written on a thread of their own, read on another
// context: a plain one-thread context, or a strand (as task sets run tasks)
// of a two-thread one.
CrossThreadRun run_across_threads(uint32_t count, bool reader_on_strand) {
  auto ring = RingTunnel::create();
  auto sink = std::make_unique<RingSink>(ring);
  RingStream stream(ring);
  asio::io_context writer_io;
  std::atomic<std::thread::id> writer_id;
  spawn_numbered_writer(writer_io, *sink, count, &writer_id);
  asio::io_context reader_io(reader_on_strand ? 2 : 1);
  CrossThreadRun run;
  auto reader = [&]() -> asio::awaitable<void> {
    while (auto p = co_await stream.next()) {
      if (std::this_thread::get_id() == writer_id.load()) run.on_writer = true;
      if (!*p || number_of(**p) != run.got) run.in_order = false;
      ++run.got;
    }
  };
  if (reader_on_strand) {
    asio::co_spawn(asio::make_strand(asio::any_io_executor(reader_io.get_executor())), reader(), asio::detached);
  } else {
    asio::co_spawn(reader_io, reader(), asio::detached);
  }
  std::thread writer([&] { writer_io.run(); });
  std::optional<std::thread> helper;
  if (reader_on_strand) helper.emplace([&] { reader_io.run(); });
  reader_io.run();
  if (helper) helper->join();
  writer.join();
  return run;
}

TEST(Ring, KeepsOrderAcrossThreads) {
  const auto run = run_across_threads(20000, false);
  EXPECT_TRUE(run.in_order);
  EXPECT_EQ(run.got, 20000u);
}

// A reader woken on its strand resumes on its own context's threads, in
// order, and never inside the writer's wake.
TEST(Ring, ReaderOnAStrandResumesOnItsOwnContext) {
  const auto run = run_across_threads(20000, true);
  EXPECT_TRUE(run.in_order);
  EXPECT_FALSE(run.on_writer);
  EXPECT_EQ(run.got, 20000u);
}

}  // namespace
}  // namespace tessarin::tunnel
