// The adapter's outbox: an idle adapter is written by whoever delivers, a
// run at a time; what it does not take, and everything delivered behind it,
// goes through the writer task in order; a full queue drops the newest and
// says how many.
#include "nic/adapter_outbox.h"

#include <atomic>
#include <functional>
#include <limits>
#include <map>
#include <numeric>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "base/byte_order.h"
#include "base/ip_packet.h"

namespace tessarin::nic {
namespace {

namespace asio = boost::asio;
using tunnel::ZCPacket;
using Id = std::pair<uint32_t, uint32_t>;  // producer, sequence

ZCPacket packet_with(uint32_t producer, uint32_t seq) {
  std::array<uint8_t, 8> b;
  store_u32_le(b.data(), producer);
  store_u32_le(b.data() + 4, seq);
  return ZCPacket::new_with_payload(b);
}

Id id_of(const ZCPacket& p) { return {load_u32_le(p.payload().data()), load_u32_le(p.payload().data() + 4)}; }

std::vector<ZCPacket> run_of(uint32_t producer, uint32_t from, uint32_t to) {
  std::vector<ZCPacket> out;
  for (uint32_t s = from; s < to; ++s) out.push_back(packet_with(producer, s));
  return out;
}

// What reached the adapter, in order. Only one writer may hold the adapter:
// `inside` catches two at once.
struct AdapterLog {
  Id (*id)(const ZCPacket&) = id_of;
  std::vector<Id> packets;
  size_t direct_calls = 0;
  size_t task_batches = 0;
  std::atomic<int> inside{0};
  std::atomic<size_t> written{0};  // packets.size(), for other threads

  void write(std::span<const ZCPacket> run) {
    EXPECT_EQ(inside.fetch_add(1), 0) << "two writers at once";
    for (const auto& p : run) packets.push_back(id(p));
    written += run.size();
    inside.fetch_sub(1);
  }
  std::vector<uint32_t> seqs() const {
    std::vector<uint32_t> out;
    for (auto [producer, seq] : packets) out.push_back(seq);
    return out;
  }
};

// Takes `room` packets per call at most; every `would_block_every`-th call
// nothing. `during` runs inside a call, while the deliverer holds the adapter.
class FakeDirect final : public AdapterDirectWriter {
 public:
  explicit FakeDirect(AdapterLog& log) : log_(log) {}
  size_t room = std::numeric_limits<size_t>::max();
  size_t would_block_every = 0;
  std::function<void()> during;

  size_t try_write(std::span<ZCPacket> run) override {
    ++log_.direct_calls;
    if (during) std::exchange(during, {})();
    if (would_block_every && log_.direct_calls % would_block_every == 0) return 0;
    const size_t n = std::min(room, run.size());
    log_.write(run.first(n));
    return n;
  }

 private:
  AdapterLog& log_;
};

// The adapter's writer task: each batch to the log; while `stalled` it
// waits for `release` first, as on a full adapter.
asio::awaitable<void> writer_task(AdapterOutbox& outbox, AdapterLog& log, const bool& stalled,
                                  async::Notifier& release, size_t lane = 0) {
  std::vector<ZCPacket> batch;
  for (;;) {
    batch.clear();
    if (!co_await outbox.next_batch(batch, 64, lane)) co_return;
    if (stalled) co_await release.notified();
    log.write(batch);
    ++log.task_batches;
    outbox.done(batch.size(), lane);
  }
}

struct OutboxTest : ::testing::Test {
  asio::io_context io;
  AdapterLog log;
  std::shared_ptr<AdapterOutbox> outbox = std::make_shared<AdapterOutbox>(16);
  std::shared_ptr<FakeDirect> direct = std::make_shared<FakeDirect>(log);
  bool stalled = false;
  async::Notifier release;

  void start_writer() {
    asio::co_spawn(io, writer_task(*outbox, log, stalled, release), asio::detached);
    io.poll();
  }
  Delivered deliver(uint32_t from, uint32_t to) {
    auto run = run_of(0, from, to);
    return outbox->deliver(run);
  }
  void TearDown() override {
    outbox->close();
    release.notify_one();
    io.restart();
    io.poll();
  }
};

// The whole run reaches an idle adapter with one call, before the writer
// task ever runs.
TEST_F(OutboxTest, AnIdleAdapterIsWrittenOnTheDeliverersCall) {
  outbox->attach(direct);
  start_writer();
  const auto d = deliver(0, 3);
  EXPECT_EQ(d.written, 3u);
  EXPECT_EQ(d.queued, 0u);
  EXPECT_EQ(log.seqs(), (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_EQ(log.direct_calls, 1u);
  io.poll();
  EXPECT_EQ(log.task_batches, 0u);
}

// The adapter takes two of five: the rest queues, and a later run queues
// behind it although the adapter would take it; once the task has written
// the queue, deliverers write directly again.
TEST_F(OutboxTest, WhatTheAdapterLeavesGoesFirstThroughTheWriterTask) {
  outbox->attach(direct);
  start_writer();
  direct->room = 2;
  auto d = deliver(0, 5);
  EXPECT_EQ(d.written, 2u);
  EXPECT_EQ(d.queued, 3u);
  direct->room = std::numeric_limits<size_t>::max();
  d = deliver(5, 7);
  EXPECT_EQ(d.queued, 2u);
  EXPECT_EQ(log.direct_calls, 1u);
  EXPECT_EQ(log.seqs(), (std::vector<uint32_t>{0, 1}));
  io.poll();
  EXPECT_EQ(log.seqs(), (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(log.task_batches, 1u);
  d = deliver(7, 8);
  EXPECT_EQ(d.written, 1u);
  EXPECT_EQ(log.direct_calls, 2u);
}

// While the writer task holds a batch on a full adapter, deliveries queue;
// while a deliverer writes, the task waits for it before it writes.
TEST_F(OutboxTest, TheTaskAndTheDeliverersNeverWriteAtOnce) {
  outbox->attach(direct);
  start_writer();
  direct->room = 0;
  stalled = true;
  EXPECT_EQ(deliver(0, 1).queued, 1u);
  io.poll();  // the task took packet 0 and waits on the full adapter
  direct->room = std::numeric_limits<size_t>::max();
  EXPECT_EQ(deliver(1, 2).queued, 1u);
  EXPECT_EQ(log.direct_calls, 1u);
  stalled = false;
  release.notify_one();
  io.poll();
  EXPECT_EQ(log.seqs(), (std::vector<uint32_t>{0, 1}));

  // A direct write in flight when packet 3 arrives and the task wakes.
  direct->during = [&] {
    EXPECT_EQ(deliver(3, 4).queued, 1u);
    io.poll();  // the task took packet 3 and waits for the direct write
  };
  EXPECT_EQ(deliver(2, 3).written, 1u);
  EXPECT_EQ(log.seqs(), (std::vector<uint32_t>{0, 1, 2}));
  io.poll();
  EXPECT_EQ(log.seqs(), (std::vector<uint32_t>{0, 1, 2, 3}));
}

// Without room, the newest packets go: the rest of the run once one does
// not fit, counted; what was taken keeps its order.
TEST_F(OutboxTest, AFullQueueDropsTheRestOfTheRun) {
  struct Case {
    const char* what;
    size_t capacity;
    std::optional<size_t> room;  // none: no adapter attached
    uint32_t run;
    size_t written, queued, full;
  };
  for (const auto& c : {Case{"no adapter, room for all", 4, std::nullopt, 3, 0, 3, 0},
                        Case{"no adapter, run longer than the queue", 4, std::nullopt, 6, 0, 4, 2},
                        Case{"adapter takes part, the rest fits", 4, 2, 5, 2, 3, 0},
                        Case{"adapter takes part, the rest overflows", 2, 1, 5, 1, 2, 2},
                        Case{"adapter and queue full", 2, 0, 3, 0, 2, 1}}) {
    SCOPED_TRACE(c.what);
    AdapterLog got;
    auto box = std::make_shared<AdapterOutbox>(c.capacity);
    auto w = std::make_shared<FakeDirect>(got);
    if (c.room) {
      w->room = *c.room;
      box->attach(w);
    }
    auto run = run_of(0, 0, c.run);
    const auto d = box->deliver(run);
    EXPECT_EQ(d.written, c.written);
    EXPECT_EQ(d.queued, c.queued);
    EXPECT_EQ(d.full, c.full);
    box->close();
    asio::io_context ctx;
    bool no_stall = false;
    asio::co_spawn(ctx, writer_task(*box, got, no_stall, release), asio::detached);
    ctx.run();
    std::vector<uint32_t> want(c.written + c.queued);
    std::iota(want.begin(), want.end(), 0u);
    EXPECT_EQ(got.seqs(), want);
  }
}

TEST_F(OutboxTest, AClosedOutboxDropsEverything) {
  outbox->attach(direct);
  outbox->close();
  const auto d = deliver(0, 3);
  EXPECT_EQ(d.closed, 3u);
  EXPECT_EQ(d.written + d.queued, 0u);
  EXPECT_EQ(log.direct_calls, 0u);
}

// A newer writer is never let go by the older one's late detach.
TEST_F(OutboxTest, DetachLetsGoOfItsOwnWriterOnly) {
  auto newer = std::make_shared<FakeDirect>(log);
  outbox->attach(direct);
  outbox->attach(newer);
  outbox->detach(direct.get());
  EXPECT_EQ(deliver(0, 1).written, 1u);
  outbox->detach(newer.get());
  EXPECT_EQ(deliver(1, 2).queued, 1u);
}

// Deliverers on threads of their own, the adapter refusing every seventh
// direct write, the writer task on another: each deliverer's order holds,
// nothing is lost (a dropped tail is delivered again) and no two writers
// ever hold the adapter at once.
TEST_F(OutboxTest, ThreadedDeliverersKeepTheirOrderAndLoseNothing) {
  direct->would_block_every = 7;
  outbox->attach(direct);
  constexpr uint32_t kProducers = 4, kEach = 3000;
  auto guard = asio::make_work_guard(io);
  asio::co_spawn(io, writer_task(*outbox, log, stalled, release), asio::detached);
  std::thread runner([&] { io.run(); });
  std::vector<std::thread> producers;
  for (uint32_t p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (uint32_t i = 0, n = 1; i < kEach; n = n % 8 + 1) {
        auto run = run_of(p, i, std::min(i + n, kEach));
        const auto d = outbox->deliver(run);
        i += uint32_t(d.written + d.queued);  // a dropped tail goes again
      }
    });
  }
  for (auto& t : producers) t.join();
  // On the io thread: once the task has written the queue, stop.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    while (log.packets.size() < kProducers * kEach) co_await asio::post(io, asio::use_awaitable);
    outbox->close();
    guard.reset();
  }, asio::detached);
  runner.join();
  ASSERT_EQ(log.packets.size(), kProducers * kEach);
  std::vector<uint32_t> next(kProducers, 0);
  for (auto [p, seq] : log.packets) EXPECT_EQ(seq, next[p]++);
  EXPECT_GT(log.task_batches, 0u);
}

// An IPv4 UDP packet of the flow from `port`; behind the UDP header its
// place in the flow.
constexpr size_t kFlowIdAt = 28;
ZCPacket flow_packet(uint16_t port, uint32_t seq) {
  std::array<uint8_t, kFlowIdAt + 4> b{0x45};
  b[9] = 17;
  store_u32_be(&b[12], 0x0a000001);
  store_u32_be(&b[16], 0x0a000002);
  store_u16_be(&b[20], port);
  store_u16_be(&b[22], 4000);
  store_u32_le(&b[kFlowIdAt], seq);
  return ZCPacket::new_with_payload(b);
}

// The flow's port and the place in it.
Id flow_id_of(const ZCPacket& p) {
  const auto b = p.payload();
  return {load_u16_be(b.data() + 20), load_u32_le(b.data() + kFlowIdAt)};
}

// Two ports whose flows take different lanes of two.
std::pair<uint16_t, uint16_t> ports_on_two_lanes() {
  const auto lane = [](uint16_t port) { return flow_hash(flow_packet(port, 0).payload()) % 2; };
  uint16_t b = 5001;
  while (lane(b) == lane(5000)) ++b;
  return {5000, b};
}

struct LanesTest : ::testing::Test {
  LanesTest() {
    for (auto& l : logs) l.id = flow_id_of;
  }
  asio::io_context io;
  std::array<AdapterLog, 2> logs;
  std::shared_ptr<AdapterOutbox> outbox = std::make_shared<AdapterOutbox>(16, 2);
  std::array<std::shared_ptr<FakeDirect>, 2> direct{std::make_shared<FakeDirect>(logs[0]),
                                                    std::make_shared<FakeDirect>(logs[1])};
  bool stalled = false;
  async::Notifier release;

  void start() {
    for (size_t lane = 0; lane < 2; ++lane) {
      outbox->attach(direct[lane], lane);
      asio::co_spawn(io, writer_task(*outbox, logs[lane], stalled, release, lane), asio::detached);
    }
    io.poll();
  }
  size_t lane_of(uint16_t port) const { return flow_hash(flow_packet(port, 0).payload()) % 2; }
  void TearDown() override {
    outbox->close();
    io.restart();
    io.poll();
  }
};

// One run of two interleaved flows: the deliverer writes its first packet's
// lane itself, and the other flow's packets wait for their lane's task;
// each lane holds one flow, in order.
TEST_F(LanesTest, TheDelivererWritesItsFirstLaneAndQueuesTheOther) {
  start();
  const auto [a, b] = ports_on_two_lanes();
  std::vector<ZCPacket> run;
  for (uint32_t s = 0; s < 4; ++s) {
    run.push_back(flow_packet(a, s));
    run.push_back(flow_packet(b, s));
  }
  const auto d = outbox->deliver(run);
  EXPECT_EQ(d.written, 4u);
  EXPECT_EQ(d.queued, 4u);
  auto& mine = logs[lane_of(a)];
  auto& other = logs[lane_of(b)];
  EXPECT_EQ(mine.direct_calls, 1u);
  EXPECT_EQ(other.direct_calls, 0u);
  EXPECT_EQ(mine.packets, (std::vector<Id>{{a, 0}, {a, 1}, {a, 2}, {a, 3}}));
  EXPECT_TRUE(other.packets.empty());
  io.poll();
  EXPECT_EQ(other.packets, (std::vector<Id>{{b, 0}, {b, 1}, {b, 2}, {b, 3}}));
  EXPECT_EQ(other.task_batches, 1u);
}

// Until a writer is attached past the first lane, everything stays in the
// first: a consumer of lane 0 alone (no adapter) loses nothing.
TEST_F(LanesTest, OneAttachedLaneTakesEveryFlow) {
  outbox->attach(direct[0], 0);
  const auto [a, b] = ports_on_two_lanes();
  std::vector<ZCPacket> run;
  run.push_back(flow_packet(b, 0));
  run.push_back(flow_packet(a, 0));
  const auto d = outbox->deliver(run);
  EXPECT_EQ(d.written, 2u);
  EXPECT_EQ(logs[0].packets, (std::vector<Id>{{b, 0}, {a, 0}}));
}

// Deliverers on several threads, flows on both lanes, each lane's task on
// its own thread: every packet arrives once, each flow in order, and no
// lane is ever written by two at once.
TEST_F(LanesTest, ThreadedFlowsKeepTheirOrderOnEachLane) {
  constexpr uint32_t kFlows = 8, kEach = 2000;
  // Room for everything: this is about order and exclusion, not full lanes.
  outbox = std::make_shared<AdapterOutbox>(kFlows * kEach, 2);
  for (auto& d : direct) d->would_block_every = 5;
  auto guard = asio::make_work_guard(io);
  start();
  std::vector<std::thread> runners;
  for (int i = 0; i < 2; ++i) runners.emplace_back([&] { io.run(); });
  std::atomic<size_t> taken{0};
  std::vector<std::thread> producers;
  // Two producers, each with its own four flows; each run interleaves them.
  for (uint32_t p = 0; p < 2; ++p) {
    producers.emplace_back([&, p] {
      for (uint32_t round = 0; round < kEach; ++round) {
        std::vector<ZCPacket> run;
        for (uint32_t f = 0; f < kFlows / 2; ++f) run.push_back(flow_packet(uint16_t(6000 + p * 100 + f), round));
        const auto d = outbox->deliver(run);
        EXPECT_EQ(d.full + d.closed, 0u);
        taken += d.written + d.queued;
      }
    });
  }
  for (auto& t : producers) t.join();
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    while (logs[0].written + logs[1].written < taken) co_await asio::post(io, asio::use_awaitable);
    outbox->close();
    guard.reset();
  }, asio::detached);
  for (auto& t : runners) t.join();
  EXPECT_EQ(taken, size_t(kFlows * kEach));
  std::map<uint32_t, uint32_t> next;
  for (size_t lane = 0; lane < 2; ++lane) {
    for (auto [port, seq] : logs[lane].packets) {
      EXPECT_EQ(lane_of(uint16_t(port)), lane);
      EXPECT_EQ(seq, next[port]++);
    }
  }
  EXPECT_EQ(next.size(), size_t(kFlows));
}

}  // namespace
}  // namespace tessarin::nic
