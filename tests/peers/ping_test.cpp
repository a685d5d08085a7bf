// The connection pinger: its pace, its loss bookkeeping and close rule, and
// the tasks that drive them over a fake link on a fake clock.
#include <gtest/gtest.h>

#include <vector>

#include <boost/asio.hpp>

#include "support/co_run.h"
#include "async/task_set.h"
#include "peers/conn/peer_conn_ping.h"
#include "peers/core/ping_pace.h"

namespace tessarin::peers {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;

// Ticks at which a quiet link whose every Ping is answered before the next
// tick is pinged, over `ticks` ticks.
std::vector<uint64_t> quiet_ping_ticks(uint64_t seed, uint64_t ticks) {
  auto loss = std::make_shared<std::atomic<uint32_t>>(0);
  Throughput t;
  PingIntervalController pace(t.values(), loss, seed);
  std::vector<uint64_t> out;
  for (uint64_t i = 0; i < ticks; ++i) {
    if (pace.tick(t.values())) {
      out.push_back(pace.logic_time());
      t.record_tx(40);  // the Ping, answered within the tick
      t.record_rx(40);
    }
  }
  return out;
}

TEST(PingPace, QuietLinkBacksOffTo16Or32Ticks) {
  for (uint64_t seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(seed);
    const auto at = quiet_ping_ticks(seed, 600);
    ASSERT_GE(at.size(), 6u);
    EXPECT_EQ(std::vector<uint64_t>(at.begin(), at.begin() + 4), (std::vector<uint64_t>{1, 3, 7, 15}));
    bool seen_16 = false;
    for (size_t i = 4; i < at.size(); ++i) {
      const uint64_t gap = at[i] - at[i - 1];
      EXPECT_TRUE(gap == 8 || gap == 16 || gap == 32) << gap;
      EXPECT_FALSE(seen_16 && gap == 8u);
      seen_16 = seen_16 || gap == 16;
    }
  }
}

TEST(PingPace, UnansweredTrafficOrALossPingsEveryTick) {
  struct Case {
    const char* name;
    bool send_without_receive;
    uint32_t loss_counter;
    bool unopened;  // a packet of the peer that the session could not open
  };
  for (const Case c : {Case{"sends without receiving", true, 0, false}, Case{"a lost ping", false, 1, false},
                       Case{"a packet that did not open", false, 0, true}}) {
    SCOPED_TRACE(c.name);
    auto loss = std::make_shared<std::atomic<uint32_t>>(0);
    Throughput t;
    uint64_t unopened = 0;
    PingIntervalController pace(t.values(), loss, 1);
    for (int i = 0; i < 40; ++i) pace.tick(t.values(), unopened);  // settled and quiet
    EXPECT_GE(pace.backoff_idx(), 4);
    loss->store(c.loss_counter);
    for (int i = 0; i < 5; ++i) {
      if (c.send_without_receive) t.record_tx(100);
      if (c.unopened) ++unopened;
      EXPECT_TRUE(pace.tick(t.values(), unopened)) << "tick " << i;
    }
  }
}

// What happens to a connection just before a tick: 't' a send, 'r' a
// receive, 'b' both, 'u' a packet that did not open, 'l' a lost ping
// reported (the loss counter goes to 1), 'c' the counter cleared again.
struct PaceEvent {
  uint64_t before_tick;
  char what;
};

// The ticks that ping over `ticks` ticks; each Ping is answered at once.
// Resting, the driver skips the ticks idle_ticks() vouches for, woken by
// the next event as the pinger is.
std::vector<uint64_t> pace_ping_ticks(const std::vector<PaceEvent>& events, bool resting, uint64_t seed) {
  constexpr uint64_t kTicks = 400;
  auto loss = std::make_shared<std::atomic<uint32_t>>(0);
  Throughput t;
  uint64_t unopened = 0;
  PingIntervalController pace(t.values(), loss, seed);
  std::vector<uint64_t> out;
  size_t e = 0;
  for (uint64_t tick = 1; tick <= kTicks; ++tick) {
    for (; e < events.size() && events[e].before_tick == tick; ++e) {
      const char w = events[e].what;
      if (w == 't' || w == 'b') t.record_tx(100);
      if (w == 'r' || w == 'b') t.record_rx(100);
      if (w == 'u') ++unopened;
      if (w == 'l' || w == 'c') loss->store(w == 'l' ? 1 : 0);
    }
    if (pace.tick(t.values(), unopened)) {
      out.push_back(pace.logic_time());
      t.record_tx(40);
      t.record_rx(40);
      continue;
    }
    if (!resting) continue;
    uint64_t skip = pace.idle_ticks(t.values(), unopened);
    if (e < events.size() && events[e].before_tick <= tick + skip) skip = events[e].before_tick - tick - 1;
    pace.skip_ticks(skip);
    tick += skip;
    EXPECT_EQ(pace.logic_time(), tick);
  }
  return out;
}

TEST(PingPace, RestingThroughIdleTicksPingsAtTheSameTicks) {
  struct Case {
    const char* name;
    std::vector<PaceEvent> events;
  };
  std::vector<PaceEvent> chatty, receiving;
  for (uint64_t k = 5; k < 400; k += 3) chatty.push_back({k, 'b'});
  for (uint64_t k = 20; k < 400; k += 7) receiving.push_back({k, 'r'});
  const std::vector<Case> cases = {
      {"quiet", {}},
      {"traffic both ways now and then", chatty},
      {"only receiving", receiving},
      {"sends that go unanswered", {{60, 't'}, {61, 't'}, {200, 't'}, {203, 'r'}}},
      {"a packet that did not open", {{90, 'u'}, {250, 'u'}}},
      {"a lost ping, cleared later", {{120, 'l'}, {124, 'c'}, {300, 'l'}, {301, 'c'}}},
      {"a send and a receive in one gap", {{40, 't'}, {40, 'r'}, {41, 't'}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (uint64_t seed = 1; seed <= 5; ++seed) {
      SCOPED_TRACE(seed);
      EXPECT_EQ(pace_ping_ticks(c.events, true, seed), pace_ping_ticks(c.events, false, seed));
    }
  }
}

TEST(PingLossTracker, LossRateAndCloseRule) {
  // 'o' a good ping (1500 us), 'x' a lost one, 'r' a packet received (and
  // opened) before the next result, 'u' one that did not open.
  struct Case {
    const char* name;
    const char* results;
    bool closes;         // on the last result
    bool session_dead;   // ... because the session, not the link, died
    uint32_t loss_cell;  // as left in the cell
  };
  const std::vector<Case> cases = {
      {"one loss in ten", "oooooooxoo", false, false, 10},
      {"four losses, traffic, four losses", "xxxxrxxxx", false, false, 100},
      {"five losses in a row", "oxxxxx", true, false, 80},  // the closing result leaves the cell as it was
      {"a good ping clears the counter only with traffic", "xxxxox", true, false, 80},
      {"four losses then a good ping with its pong", "xxxxorx", false, false, 83},
      {"packets that do not open are not traffic", "xuxxuxux", true, true, 100},
      {"what did not open before the last proof is forgiven", "xuxrxxxxxx", true, false, 100},
      {"the session's failure is seen however late it came", "rxxxxxux", true, true, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto latency = std::make_shared<SampleWindow>(15);
    auto cell = std::make_shared<std::atomic<uint32_t>>(0);
    PingLossTracker::Received rx;
    PingLossTracker tracker(latency, cell, rx);
    PingLossTracker::Outcome last;
    for (const char* p = c.results; *p; ++p) {
      if (*p == 'r' || *p == 'u') {
        ++(*p == 'r' ? rx.proven : rx.unopened);
        continue;
      }
      ASSERT_FALSE(last.close);
      last = tracker.on_result(*p == 'o' ? PingResult::success(1500) : PingResult::failure("lost"), rx);
    }
    EXPECT_EQ(last.close, c.closes);
    EXPECT_EQ(last.session_dead, c.session_dead);
    EXPECT_EQ(cell->load(), c.loss_cell);
    EXPECT_TRUE(latency->count() == 0 || latency->mean_u32() == 1500u);
  }
  EXPECT_EQ(loss_rate_percent(-1.0), 0u);
  EXPECT_EQ(loss_rate_percent(1e12), UINT32_MAX);
  EXPECT_EQ(loss_rate_percent(0.755), 75u);
}

// A connection whose far end answers the Pings it is told to.
class FakeLink final : public PingLink {
 public:
  FakeLink(std::shared_ptr<Throughput> t, std::shared_ptr<PeerEvidence> e) : t_(std::move(t)), e_(std::move(e)) {}
  bool answer = true;
  bool desynced = false;  // the answers come back sealed with a key this side lacks
  bool queue_closed = false;
  size_t noise_pongs = 0;  // Pongs of other sequence numbers sent before each answer
  std::vector<uint32_t> sent;
  async::Broadcast<std::optional<uint32_t>> pongs{8};

  asio::awaitable<Result<size_t>> send_ping(uint32_t seq) override {
    if (queue_closed) co_return make_error("send error");
    sent.push_back(seq);
    t_->record_tx(40);
    if (desynced) {
      t_->record_rx(40);
      PeerEvidence::add(e_->unopened);
    } else if (answer) {
      for (size_t i = 0; i < noise_pongs; ++i) pongs.send(seq + 1000);
      t_->record_rx(40);
      PeerEvidence::add(e_->proven);
      pongs.send(seq);
    }
    co_return size_t{40};
  }
  std::unique_ptr<PongReceiver> subscribe_pongs() override {
    struct Rx final : PongReceiver {
      explicit Rx(async::Broadcast<std::optional<uint32_t>>::Receiver r) : r(std::move(r)) {}
      asio::awaitable<async::AsyncResult<std::optional<uint32_t>>> recv_until(async::Clock& clock,
                                                                              async::TimePoint deadline) override {
        co_return co_await r.recv_until(clock, deadline);
      }
      async::Broadcast<std::optional<uint32_t>>::Receiver r;
    };
    return std::make_unique<Rx>(pongs.subscribe());
  }

 private:
  std::shared_ptr<Throughput> t_;
  std::shared_ptr<PeerEvidence> e_;
};

struct PingerFixture {
  asio::io_context io;
  std::shared_ptr<async::FakeClock> clock = std::make_shared<async::FakeClock>();
  std::shared_ptr<Throughput> throughput = std::make_shared<Throughput>();
  std::shared_ptr<PeerEvidence> evidence = std::make_shared<PeerEvidence>();
  std::shared_ptr<FakeLink> link = std::make_shared<FakeLink>(throughput, evidence);
  std::shared_ptr<SampleWindow> latency = std::make_shared<SampleWindow>(15);
  std::shared_ptr<std::atomic<uint32_t>> loss = std::make_shared<std::atomic<uint32_t>>(0);
  node::StatsManager stats{clock};
  node::Counter bytes = stats.get_counter("traffic_control_bytes_tx");
  node::Counter packets = stats.get_counter("traffic_control_packets_tx");
  PeerConnPinger pinger{{.link = link,
                         .clock = clock,
                         .latency = latency,
                         .loss_rate = loss,
                         .throughput = throughput,
                         .evidence = evidence,
                         .control_bytes_tx = bytes,
                         .control_packets_tx = packets,
                         .my_peer_id = 1,
                         .peer_id = 2,
                         .seed = 7}};
  std::optional<PingerExit> ended;
  async::TaskSet tasks{io.get_executor()};

  PingerFixture() {
    tasks.spawn(run_pinger(), "pinger");
    test::drain(io);
  }
  asio::awaitable<void> run_pinger() {
    ended = co_await pinger.run();
  }
  // A pinger still running at the end is cancelled, so its frame goes.
  ~PingerFixture() {
    tasks.stop();
    test::drain(io);
  }
  // Moves time on in 100 ms steps, running what became due.
  void advance(std::chrono::milliseconds d) {
    for (auto t = 0ms; t < d && !ended; t += 100ms) {
      clock->advance(100ms);
      test::drain(io);
    }
  }
};

TEST(PeerConnPinger, HealthyLinkIsMeasuredAndCounted) {
  PingerFixture f;
  EXPECT_EQ(f.link->sent, std::vector<uint32_t>{0});  // the first Ping goes out at once
  f.advance(20s);
  EXPECT_FALSE(f.ended);
  EXPECT_EQ(f.link->sent, (std::vector<uint32_t>{0, 1, 2, 3}));  // ticks 1, 3, 7, 15
  EXPECT_EQ(f.bytes.get(), 40u * 4);
  EXPECT_EQ(f.packets.get(), 4u);
  EXPECT_EQ(f.latency->count(), 4u);
  EXPECT_EQ(f.loss->load(), 0u);
}

// Between pings a quiet link keeps no tick: the controller sleeps until its
// next ping is due (8 ticks at most), and traffic brings the ticks back.
TEST(PeerConnPinger, AQuietLinkSleepsUntilItsNextPing) {
  PingerFixture f;
  f.advance(16s);  // pinged at ticks 1, 3, 7, 15; the next is 8 or 16 ticks on
  ASSERT_EQ(f.link->sent.size(), 4u);
  ASSERT_TRUE(f.clock->next_deadline());
  EXPECT_GE(*f.clock->next_deadline() - f.clock->now(), 5s);
  f.throughput->record_tx(100);  // sent, nothing back: pinged at the next tick
  test::drain(f.io);
  ASSERT_TRUE(f.clock->next_deadline());
  EXPECT_LE(*f.clock->next_deadline() - f.clock->now(), 1s);
  f.advance(1s);
  EXPECT_EQ(f.link->sent.size(), 5u);
}

TEST(PeerConnPinger, PongsOfOtherPingsAreSkippedButALaggedSubscriptionIsALoss) {
  struct Case {
    size_t noise;
    bool lost;
  };
  for (const Case c : {Case{7, false}, Case{9, true}}) {
    SCOPED_TRACE(c.noise);
    PingerFixture f;
    f.link->noise_pongs = c.noise;
    f.advance(2500ms);  // the Ping of tick 3 and its result
    EXPECT_EQ(f.link->sent.size(), 2u);
    EXPECT_EQ(f.loss->load(), c.lost ? 50u : 0u);
  }
}

TEST(PeerConnPinger, BlackholedLinkEndsAfterFiveLostPings) {
  PingerFixture f;
  f.advance(10s);
  f.link->answer = false;
  f.advance(60s);
  ASSERT_EQ(f.ended, PingerExit::LinkDead);
  // Once the first loss is seen every tick pings; 5 losses end it within
  // the first unanswered ping's wait, the back-off and five 2 s waits.
  EXPECT_LE(f.clock->now() - async::TimePoint{} - 1h, 10s + 16s + 10s);
  EXPECT_EQ(f.clock->sleepers(), 0u);  // the controller and ping tasks are gone
}

TEST(PeerConnPinger, AQuietSessionThatStopsOpeningIsFoundWithinSeconds) {
  PingerFixture f;
  f.advance(120s);  // settled: the next ping is up to 32 s away
  const auto broken_at = f.clock->now();
  f.link->desynced = true;
  PeerEvidence::add(f.evidence->unopened);  // one packet of the peer that did not open
  f.advance(60s);
  ASSERT_EQ(f.ended, PingerExit::SessionDead);
  // Pinged from the next tick on: five 2 s waits, one a tick apart.
  EXPECT_LE(f.clock->now() - broken_at, 1s + 4s + 2s + 1s);
}

TEST(PeerConnPinger, QueueClosedCountsAsLossAndNothingIsCounted) {
  PingerFixture f;
  f.link->queue_closed = true;
  f.advance(30s);
  EXPECT_TRUE(f.ended);
  EXPECT_EQ(f.bytes.get(), 40u);  // the first Ping only
  EXPECT_EQ(f.packets.get(), 1u);
}

}  // namespace
}  // namespace tessarin::peers
