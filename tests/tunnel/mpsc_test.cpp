#include "tunnel/mpsc.h"

#include <atomic>
#include <numeric>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "node/log_capture.h"
#include "tunnel/ring.h"

namespace tessarin::tunnel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

ZCPacket packet_with(uint32_t producer, uint32_t seq) {
  std::array<uint8_t, 8> b;
  store_u32_le(b.data(), producer);
  store_u32_le(b.data() + 4, seq);
  return ZCPacket::new_with_payload(b);
}

// Records what reaches the sink; `stall_until` makes ready() sleep on the
// fake clock, as a sink that cannot take data would.
struct SinkLog {
  std::vector<std::pair<uint32_t, uint32_t>> packets;
  std::vector<size_t> batches;  // packets fed between two flushes
  size_t pending = 0;
  bool closed = false;
};

class RecordingSink : public ZCPacketSink {
 public:
  RecordingSink(std::shared_ptr<SinkLog> log, async::FakeClock& clock, async::TimePoint stall_until,
                async::Duration per_packet)
      : log_(std::move(log)), clock_(clock), stall_until_(stall_until), per_packet_(per_packet) {}
  asio::awaitable<TunnelResult<void>> ready() override {
    co_await clock_.sleep_until(stall_until_);
    if (per_packet_ > async::Duration::zero()) co_await clock_.sleep_for(per_packet_);
    co_return TunnelResult<void>{};
  }
  TunnelResult<void> start_send(ZCPacket p) override {
    log_->packets.emplace_back(load_u32_le(p.payload().data()), load_u32_le(p.payload().data() + 4));
    ++log_->pending;
    return {};
  }
  asio::awaitable<TunnelResult<void>> flush() override {
    log_->batches.push_back(std::exchange(log_->pending, 0));
    co_return TunnelResult<void>{};
  }
  asio::awaitable<TunnelResult<void>> close() override {
    log_->closed = true;
    co_return TunnelResult<void>{};
  }

 private:
  std::shared_ptr<SinkLog> log_;
  async::FakeClock& clock_;
  async::TimePoint stall_until_;
  async::Duration per_packet_;
};

struct MpscFixture : ::testing::Test {
  asio::io_context io;
  std::shared_ptr<async::FakeClock> clock = std::make_shared<async::FakeClock>();
  std::shared_ptr<SinkLog> log = std::make_shared<SinkLog>();
  std::shared_ptr<RingTunnel> ring = RingTunnel::create();

  // Lets cancelled tasks of tunnels dropped in the test body finish.
  void TearDown() override {
    io.restart();
    io.poll();
  }

  std::unique_ptr<MpscTunnel> make(async::TimePoint stall_until, async::Duration per_packet = {},
                                   size_t capacity = kMpscQueueCapacity) {
    auto tunnel = std::make_unique<TunnelWrapper>(
        std::make_unique<RingStream>(ring), std::make_unique<RecordingSink>(log, *clock, stall_until, per_packet),
                                                  TunnelInfo{"test", {}, {}, {}});
    return std::make_unique<MpscTunnel>(io.get_executor(), std::move(tunnel),
                                        MpscTunnel::Options{7s, clock, capacity});
  }
};

TEST_F(MpscFixture, KeepsEachProducersOrder) {
  auto mpsc = make(clock->now());
  constexpr uint32_t kProducers = 8, kEach = 300;
  for (uint32_t p = 0; p < kProducers; ++p) {
    asio::co_spawn(io, [&, p, sender = mpsc->new_sender()]() mutable -> asio::awaitable<void> {
      for (uint32_t i = 0; i < kEach; ++i) EXPECT_TRUE(co_await sender.send(packet_with(p, i)));
    }, asio::detached);
  }
  while (log->packets.size() < kProducers * kEach && io.run_one()) {
  }
  ASSERT_EQ(log->packets.size(), kProducers * kEach);
  std::vector<uint32_t> next(kProducers, 0);
  for (auto [p, seq] : log->packets) EXPECT_EQ(seq, next[p]++);
  for (size_t b : log->batches) EXPECT_LE(b, kMpscMaxBatch);
}

TEST_F(MpscFixture, QueuedPacketsGoOutWithOneFlush) {
  auto mpsc = make(clock->now() + 1s);
  auto sender = mpsc->new_sender();
  for (uint32_t i = 0; i < 11; ++i) {
    asio::co_spawn(io, [&, i]() -> asio::awaitable<void> { co_await sender.send(packet_with(0, i)); },
                   asio::detached);
  }
  io.poll();  // the first packet waits in the stalled sink, ten are queued
  clock->advance(1s);
  io.poll();
  ASSERT_EQ(log->packets.size(), 11u);
  EXPECT_EQ(log->batches, std::vector<size_t>{11});
}

TEST_F(MpscFixture, StalledSinkTimesOutAndSendersGetSendError) {
  auto mpsc = make(clock->now() + 1h);
  auto sender = mpsc->new_sender();
  std::vector<TunnelResult<void>> results;
  // 1 in the stalled sink, the rest of its batch taken by the forward task,
  // a queue full, the last waits for room.
  constexpr uint32_t kSent = kMpscMaxBatch + kMpscQueueCapacity + 1;
  for (uint32_t i = 0; i < kSent; ++i) {
    asio::co_spawn(io, [&, i]() -> asio::awaitable<void> { results.push_back(co_await sender.send(packet_with(0, i))); },
                   asio::detached);
  }
  io.poll();
  EXPECT_EQ(results.size(), kSent - 1);
  clock->advance(6s);
  io.poll();
  EXPECT_FALSE(log->closed);
  clock->advance(1s);
  io.poll();
  EXPECT_TRUE(log->closed);
  ASSERT_EQ(results.size(), kSent);
  EXPECT_FALSE(results.back());
  auto late = asio::co_spawn(io, sender.send(packet_with(0, 99)), asio::use_future);
  io.restart();
  io.poll();
  auto r = late.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), TunnelError::Kind::General);
  EXPECT_NE(r.error().to_string().find("send error"), std::string::npos);
}

// A stalled sink: data fills the queue only up to the control reserve and
// is then refused at once; control still finds room, until the queue is
// full. The same at the default capacity and at a larger one.
struct MpscCapacity : MpscFixture, ::testing::WithParamInterface<size_t> {};

TEST_P(MpscCapacity, TrySendKeepsRoomForControlAndNeverWaits) {
  const size_t capacity = GetParam();
  auto mpsc = make(clock->now() + 1h, {}, capacity);
  auto sender = mpsc->new_sender();
  auto first = asio::co_spawn(io, sender.send(packet_with(0, 0)), asio::use_future);
  io.poll();  // now in the stalled sink
  ASSERT_TRUE(first.get());
  size_t data = 0;
  while (sender.try_send(packet_with(0, 1), Lane::Data)) ++data;
  EXPECT_EQ(data, capacity - kMpscControlReserve);
  auto refused = sender.try_send(packet_with(0, 2), Lane::Data);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), TunnelError::Kind::BufferFull);
  size_t control = 0;
  while (sender.try_send(packet_with(0, 3), Lane::Control)) ++control;
  EXPECT_EQ(control, kMpscControlReserve);
  mpsc->stop();
  auto closed = sender.try_send(packet_with(0, 4), Lane::Control);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind(), TunnelError::Kind::General);
}

INSTANTIATE_TEST_SUITE_P(Capacities, MpscCapacity, ::testing::Values(kMpscQueueCapacity, size_t(1024)));

TEST_F(MpscFixture, BusyHealthySinkSurvivesLongerThanTimeout) {
  // Every packet costs the sink 10ms and the producer keeps the queue full:
  // an unbounded drain would turn into one endless step and hit the 7s
  // time-out; bounded batches keep each step short.
  auto mpsc = make(clock->now(), 10ms);
  auto sender = mpsc->new_sender();
  uint32_t sent = 0;
  bool failed = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    for (uint32_t i = 0; i < 2000; ++i) {
      auto r = co_await sender.send(packet_with(0, i));
      if (!r) {
        failed = true;
        co_return;
      }
      ++sent;
    }
  }, asio::detached);
  for (int round = 0; round < 5000 && log->packets.size() < 2000; ++round) {
    io.poll();
    clock->advance(10ms);
  }
  io.poll();
  EXPECT_FALSE(failed);
  EXPECT_FALSE(log->closed);
  EXPECT_EQ(log->packets.size(), 2000u);
  for (size_t b : log->batches) EXPECT_LE(b, kMpscMaxBatch);
}

TEST_F(MpscFixture, DroppingTheTunnelFailsLaterSends) {
  auto mpsc = make(clock->now());
  auto sender = mpsc->new_sender();
  mpsc.reset();
  io.poll();
  auto r = asio::co_spawn(io, sender.send(packet_with(0, 0)), asio::use_future);
  io.restart();
  io.poll();
  EXPECT_FALSE(r.get());
}

// A sink that fails with `error`: its flush, or (`mid_batch`) the second
// packet it is fed.
class FailingSink : public RecordingSink {
 public:
  FailingSink(std::shared_ptr<SinkLog> log, async::FakeClock& clock, TunnelError error, bool mid_batch)
      : RecordingSink(std::move(log), clock, clock.now(), {}), error_(std::move(error)), mid_batch_(mid_batch) {}
  asio::awaitable<TunnelResult<void>> ready() override {
    if (mid_batch_ && ++readies_ == 2) co_return tunnel_error(error_);
    co_return TunnelResult<void>{};
  }
  asio::awaitable<TunnelResult<void>> flush() override {
    if (mid_batch_) co_return co_await RecordingSink::flush();
    co_return tunnel_error(error_);
  }

 private:
  TunnelError error_;
  bool mid_batch_;
  size_t readies_ = 0;
};

// A sink shut down (its reader gone, as when a dead connection is closed)
// ends the tunnel quietly, a peer's reset (in the middle of a batch too)
// is a warning; any other failure stays an error-level line.
TEST_F(MpscFixture, ForwardErrorLevelFollowsTheSinkError) {
  struct Case {
    TunnelError error;
    bool mid_batch;
    const char* line;
    const char* not_line;
  };
  const auto reset = TunnelError::io(std::make_error_code(std::errc::connection_reset));
  const Case cases[] = {
      {TunnelError::Shutdown{}, false, "info forward error, e: Shutdown", "error forward error"},
      {TunnelError::io(std::make_error_code(std::errc::connection_refused)), false, "error forward error, e: IOError",
       "info forward error"},
      {reset, false, "warning forward error, e: IOError", "error forward error"},
      {reset, true, "warning forward error, e: IOError", "error feed error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    node::testing::LogCapture capture("tessarin::tunnel::mpsc", spdlog::level::trace, "%l %v");
    auto tunnel = std::make_unique<TunnelWrapper>(std::make_unique<RingStream>(RingTunnel::create()),
                                                  std::make_unique<FailingSink>(log, *clock, c.error, c.mid_batch),
                                                  TunnelInfo{"test", {}, {}, {}});
    MpscTunnel mpsc(io.get_executor(), std::move(tunnel), MpscTunnel::Options{7s, clock});
    auto sender = mpsc.new_sender();
    auto sent = asio::co_spawn(io, sender.send(packet_with(0, 0)), asio::use_future);
    auto second = asio::co_spawn(io, sender.send(packet_with(0, 1)), asio::use_future);  // one batch with the first
    io.restart();
    io.poll();
    (void)sent.get();
    (void)second.get();
    EXPECT_TRUE(log->closed);
    EXPECT_TRUE(capture.contains(c.line));
    EXPECT_FALSE(capture.contains(c.not_line));
    log->closed = false;
  }
}

// A sink whose transport takes packets without waiting while `answer` says
// so: a direct write is logged at once, a Held one waits for the next flush.
class DirectSink : public RecordingSink {
 public:
  using RecordingSink::RecordingSink;
  ZCPacketSink::TryWrite answer = ZCPacketSink::TryWrite::Written;
  size_t would_block_every = 0;  // also refuse every n-th try when set
  std::shared_ptr<size_t> direct_writes = std::make_shared<size_t>(0);

  bool writes_without_wait() const override { return true; }
  TunnelResult<TryWrite> try_write(ZCPacket& p) override {
    ++tries_;
    if (answer == TryWrite::WouldBlock || (would_block_every && tries_ % would_block_every == 0)) {
      return TryWrite::WouldBlock;
    }
    ++*direct_writes;
    (void)start_send(std::move(p));
    return answer;
  }

 private:
  size_t tries_ = 0;
};

struct MpscDirect : MpscFixture {
  DirectSink* sink = nullptr;
  std::shared_ptr<size_t> direct;

  std::unique_ptr<MpscTunnel> make_direct(async::TimePoint stall_until) {
    auto s = std::make_unique<DirectSink>(log, *clock, stall_until, async::Duration{});
    sink = s.get();
    direct = s->direct_writes;
    auto tunnel = std::make_unique<TunnelWrapper>(std::make_unique<RingStream>(ring), std::move(s),
                                                  TunnelInfo{"test", {}, {}, {}});
    return std::make_unique<MpscTunnel>(io.get_executor(), std::move(tunnel), MpscTunnel::Options{7s, clock});
  }
  std::vector<uint32_t> seqs() const {
    std::vector<uint32_t> out;
    for (auto [p, seq] : log->packets) out.push_back(seq);
    return out;
  }
};

// An idle tunnel writes on the sender's call, without the forward task.
TEST_F(MpscDirect, IdleSinkIsWrittenWithoutTheForwardTask) {
  auto mpsc = make_direct(clock->now());
  auto sender = mpsc->new_sender();
  ASSERT_TRUE(sender.try_send(packet_with(0, 0), Lane::Data));
  auto sent = asio::co_spawn(io, sender.send(packet_with(0, 1)), asio::use_future);
  EXPECT_EQ(seqs(), (std::vector<uint32_t>{0}));  // nothing ran on the io_context yet
  io.poll();
  ASSERT_TRUE(sent.get());
  EXPECT_EQ(seqs(), (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(*direct, 2u);
}

// Would-block sends to the queue; while the forward task holds a packet
// (its sink stalled), later packets queue behind it even though the
// transport would take them; once drained, the tunnel writes directly again.
TEST_F(MpscDirect, DirectWritesNeverOvertakeQueuedPackets) {
  auto mpsc = make_direct(clock->now() + 1s);
  auto sender = mpsc->new_sender();
  ASSERT_TRUE(sender.try_send(packet_with(0, 0), Lane::Data));
  sink->answer = ZCPacketSink::TryWrite::WouldBlock;
  ASSERT_TRUE(sender.try_send(packet_with(0, 1), Lane::Data));
  io.poll();  // the forward task took packet 1 and waits in the stalled sink
  sink->answer = ZCPacketSink::TryWrite::Written;
  ASSERT_TRUE(sender.try_send(packet_with(0, 2), Lane::Data));
  ASSERT_TRUE(sender.try_send(packet_with(0, 3), Lane::Control));
  EXPECT_EQ(seqs(), (std::vector<uint32_t>{0}));
  clock->advance(1s);
  io.poll();
  EXPECT_EQ(seqs(), (std::vector<uint32_t>{0, 1, 2, 3}));
  EXPECT_EQ(*direct, 1u);
  ASSERT_TRUE(sender.try_send(packet_with(0, 4), Lane::Data));
  EXPECT_EQ(seqs(), (std::vector<uint32_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(*direct, 2u);
}

// A direct write the transport took only in part: the rest waits in the
// sink, later packets queue behind it, and the forward task flushes all.
TEST_F(MpscDirect, HeldBytesAreFlushedBeforeLaterPackets) {
  auto mpsc = make_direct(clock->now());
  auto sender = mpsc->new_sender();
  sink->answer = ZCPacketSink::TryWrite::Held;
  ASSERT_TRUE(sender.try_send(packet_with(0, 0), Lane::Data));
  sink->answer = ZCPacketSink::TryWrite::Written;
  ASSERT_TRUE(sender.try_send(packet_with(0, 1), Lane::Data));
  EXPECT_EQ(*direct, 1u);
  EXPECT_TRUE(log->batches.empty());
  io.poll();
  EXPECT_EQ(seqs(), (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(log->batches, (std::vector<size_t>{2}));  // the held packet and the queued one, one flush
  ASSERT_TRUE(sender.try_send(packet_with(0, 2), Lane::Data));
  EXPECT_EQ(*direct, 2u);
}

// A direct write that fails ends the tunnel; the level of its line follows
// the failure as the forward task's does: a sink shut under the write (a
// dead connection being closed) is expected and goes to debug.
TEST_F(MpscFixture, DirectWriteErrorLevelFollowsTheSinkError) {
  struct FailingDirect : RecordingSink {
    FailingDirect(std::shared_ptr<SinkLog> l, async::FakeClock& c, TunnelError e)
        : RecordingSink(std::move(l), c, c.now(), async::Duration{}), error(std::move(e)) {}
    bool writes_without_wait() const override { return true; }
    TunnelResult<TryWrite> try_write(ZCPacket&) override { return std::unexpected(error); }
    TunnelError error;
  };
  struct Case {
    TunnelError error;
    const char* line;
    const char* not_line;
  };
  const Case cases[] = {
      {TunnelError::Shutdown{}, "debug direct write error, e: Shutdown", "error direct write error"},
      {TunnelError::io(std::make_error_code(std::errc::operation_canceled)), "debug direct write error, e: IOError",
       "error direct write error"},
      {TunnelError::io(std::make_error_code(std::errc::connection_reset)), "warning direct write error, e: IOError",
       "error direct write error"},
      {TunnelError::io(std::make_error_code(std::errc::connection_refused)), "error direct write error, e: IOError",
       "debug direct write error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    node::testing::LogCapture capture("tessarin::tunnel::mpsc", spdlog::level::trace, "%l %v");
    auto tunnel = std::make_unique<TunnelWrapper>(std::make_unique<RingStream>(RingTunnel::create()),
                                                  std::make_unique<FailingDirect>(log, *clock, c.error),
                                                  TunnelInfo{"test", {}, {}, {}});
    MpscTunnel mpsc(io.get_executor(), std::move(tunnel), MpscTunnel::Options{7s, clock});
    auto sender = mpsc.new_sender();
    (void)sender.try_send(packet_with(0, 0), Lane::Data);
    io.restart();
    io.poll();
    EXPECT_TRUE(capture.contains(c.line));
    EXPECT_FALSE(capture.contains(c.not_line));
  }
}

// Producers on their own threads, the transport refusing every seventh
// direct write: each producer's order holds and nothing is lost.
TEST_F(MpscDirect, ThreadedProducersKeepTheirOrder) {
  auto mpsc = make_direct(clock->now());
  sink->would_block_every = 7;
  constexpr uint32_t kProducers = 4, kEach = 2000;
  auto guard = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  std::vector<std::thread> producers;
  for (uint32_t p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p, sender = mpsc->new_sender()]() mutable {
      // A full queue refuses: the same packet is offered again.
      for (uint32_t i = 0; i < kEach;) {
        if (sender.try_send(packet_with(p, i), Lane::Data)) ++i;
      }
    });
  }
  for (auto& t : producers) t.join();
  // On the io thread: once the forward task has drained the queue, stop.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    while (log->packets.size() < kProducers * kEach) co_await asio::post(io, asio::use_awaitable);
    mpsc->stop();
    guard.reset();
  }, asio::detached);
  runner.join();
  ASSERT_EQ(log->packets.size(), kProducers * kEach);
  std::vector<uint32_t> next(kProducers, 0);
  for (auto [p, seq] : log->packets) EXPECT_EQ(seq, next[p]++);
}

}  // namespace
}  // namespace tessarin::tunnel

namespace tessarin::tunnel {
namespace {

// A run into a tunnel whose ring holds 4: the ring takes what fits, the
// queue the data lane's share, and what finds no room is counted, bytes
// and all, while the packets behind it still go. A reader parked on the
// ring wakes for the run, and everything arrives in order.
TEST_F(MpscFixture, ARunFillsTheRingThenTheQueueAndCountsTheRest) {
  auto small = RingTunnel::create(4);
  auto far = RingTunnel::create();
  auto tunnel = std::make_unique<TunnelWrapper>(std::make_unique<RingStream>(far), std::make_unique<RingSink>(small),
                                                TunnelInfo{"test", {}, {}, {}});
  RingStream reader(small);
  auto mpsc = std::make_unique<MpscTunnel>(io.get_executor(), std::move(tunnel),
                                           MpscTunnel::Options{7s, clock, kMpscControlReserve + 8});
  std::vector<uint32_t> got;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    while (auto p = co_await reader.next()) {
      if (!*p) co_return;
      got.push_back(load_u32_le((**p).payload().data() + 4));
    }
  }, asio::detached);
  io.poll();
  std::vector<ZCPacket> run;
  for (uint32_t i = 0; i < 20; ++i) run.push_back(packet_with(0, i));
  const size_t size = run[0].size();
  auto sender = mpsc->new_sender();
  auto r = sender.try_send_run(run, Lane::Data);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->packets, 20u - 4 - 8);
  EXPECT_EQ(r->bytes, r->packets * size);
  io.poll();
  std::vector<uint32_t> want(12);
  std::iota(want.begin(), want.end(), 0u);
  EXPECT_EQ(got, want);
  mpsc.reset();  // ends the reader's stream while the reader is still here
  io.poll();
}

}  // namespace
}  // namespace tessarin::tunnel

#include "tunnel/framed.h"

namespace tessarin::tunnel {
namespace {

// A byte stream that takes `room` bytes without waiting, then would block;
// a waiting write takes everything.
class RoomWriter : public ByteWriteHalf {
 public:
  asio::awaitable<Result<size_t, std::error_code>> write_some(std::span<const asio::const_buffer> bufs) override {
    co_return take(bufs, SIZE_MAX);
  }
  Result<void, std::error_code> shutdown_write() override { return {}; }
  bool writes_without_wait() const override { return true; }
  Result<size_t, std::error_code> try_write_some(std::span<const asio::const_buffer> bufs) override {
    ++tries;
    if (room == 0) return std::unexpected(std::make_error_code(std::errc::operation_would_block));
    const size_t n = take(bufs, room);
    room -= n;
    return n;
  }
  // The frames' (producer, seq) pairs on the wire so far.
  std::vector<std::pair<uint32_t, uint32_t>> frames() const {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (size_t at = 0; at + 4 <= wire.size();) {
      const size_t len = load_u32_le(wire.data() + at);
      if (at + 4 + len > wire.size()) break;
      const uint8_t* payload = wire.data() + at + 4 + len - 8;
      out.emplace_back(load_u32_le(payload), load_u32_le(payload + 4));
      at += 4 + len;
    }
    return out;
  }
  std::vector<uint8_t> wire;
  size_t room = 0;
  int tries = 0;

 private:
  size_t take(std::span<const asio::const_buffer> bufs, size_t limit) {
    size_t n = 0;
    for (const auto& b : bufs) {
      const auto* p = static_cast<const uint8_t*>(b.data());
      const size_t k = std::min(b.size(), limit - n);
      wire.insert(wire.end(), p, p + k);
      n += k;
      if (n == limit) break;
    }
    return n;
  }
};

// A run into a framed byte stream goes out in one write; what the stream
// does not take at the end of the run is flushed by the forward task ahead
// of what was queued behind it, so nothing is stuck and the order holds.
TEST_F(MpscFixture, ARunIntoAFramedStreamIsOneWriteAndWhatIsHeldIsFlushedInOrder) {
  for (const size_t room : {size_t{1} << 20, size_t{100}}) {
    SCOPED_TRACE(room);
    io.restart();
    auto w = std::make_shared<RoomWriter>();
    w->room = room;
    auto tunnel = std::make_unique<TunnelWrapper>(std::make_unique<RingStream>(ring),
                                                  std::make_unique<FramedWriter>(w, kTcpMaxFrameBody),
                                                  TunnelInfo{"test", {}, {}, {}});
    auto mpsc = std::make_unique<MpscTunnel>(io.get_executor(), std::move(tunnel), MpscTunnel::Options{7s, clock});
    io.poll();
    auto sender = mpsc->new_sender();
    std::vector<ZCPacket> run;
    for (uint32_t i = 0; i < 20; ++i) run.push_back(packet_with(0, i));
    auto r = sender.try_send_run(run, Lane::Data);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->packets, 0u);
    EXPECT_EQ(w->tries, room > 100 ? 1 : 2);  // the short one is tried again, and would block
    ASSERT_TRUE(sender.try_send(packet_with(1, 0), Lane::Data));
    io.poll();
    std::vector<std::pair<uint32_t, uint32_t>> want;
    for (uint32_t i = 0; i < 20; ++i) want.emplace_back(0, i);
    want.emplace_back(1, 0);
    EXPECT_EQ(w->frames(), want);
    mpsc.reset();
    io.poll();
    ring = RingTunnel::create();
  }
}

}  // namespace
}  // namespace tessarin::tunnel
