// Statistics and token-bucket registries: what their upkeep keeps and drops.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <boost/asio.hpp>

#include "node/stats_manager.h"
#include "node/token_bucket.h"
#include "async/clock.h"
#include "support/co_run.h"
#include "log_capture.h"

namespace tessarin::node {
namespace {
using namespace std::chrono_literals;
using async::FakeClock;
using testing::LogCapture;

TEST(StatsManager, LabelOrderNamesOneCounterAndSnapshotShowsIt) {
  StatsManager stats(std::make_shared<FakeClock>());
  auto a = stats.get_counter("rx_bytes", {{"peer", "1"}, {"dir", "in"}});
  auto b = stats.get_counter("rx_bytes", {{"dir", "in"}, {"peer", "1"}});
  a.add(5);
  b.add(2);
  EXPECT_EQ(a.get(), 7u);
  ASSERT_EQ(stats.size(), 1u);
  auto snap = stats.snapshot();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].key.name, "rx_bytes");
  EXPECT_EQ(snap[0].value, 7u);
}

TEST(StatsManager, AddSaturatesInsteadOfWrapping) {
  StatsManager stats(std::make_shared<FakeClock>());
  auto c = stats.get_counter("peer_rpc_duration_ms");
  c.set(UINT64_MAX - 2);
  c.add(5);
  EXPECT_EQ(c.get(), UINT64_MAX);
  c.add();
  EXPECT_EQ(c.get(), UINT64_MAX);
}

TEST(StatsManager, CleanupPassKeepsHeldAndRecentCounters) {
  struct Case {
    const char* name;
    bool held;
    std::chrono::seconds age;  // time since last update at the pass
    bool removed;
  } cases[] = {
      {"held, very old", true, 10000s, false},
      {"free, exactly 180 s", false, 180s, true},
      {"free, 179 s", false, 179s, false},
      {"free, 181 s", false, 181s, true},
  };
  const auto now = async::TimePoint(1h);
  for (const auto& c : cases) {
    StatsManager::Table table;
    auto rec = table.get_or_insert(MetricKey{"c", {}}, [] { return std::make_shared<CounterRecord>(); });
    rec->last_update_ns = std::chrono::nanoseconds(now.time_since_epoch() - c.age).count();
    if (!c.held) rec.reset();
    EXPECT_EQ(StatsManager::cleanup_pass(table, now), c.removed ? 1u : 0u) << c.name;
    EXPECT_EQ(table.size(), c.removed ? 0u : 1u) << c.name;
  }
}

// Updates only flag the counter; the pass that finds the flag stamps it, so
// a counter updated long after its last stamp lives 180 s past that pass.
TEST(StatsManager, AnUpdateSinceTheLastPassCountsAsRecent) {
  StatsManager::Table table;
  auto rec = table.get_or_insert(MetricKey{"c", {}}, [] { return std::make_shared<CounterRecord>(); });
  rec->touched = true;  // updated, then released
  rec.reset();
  EXPECT_EQ(StatsManager::cleanup_pass(table, async::TimePoint(1h)), 0u);
  EXPECT_EQ(StatsManager::cleanup_pass(table, async::TimePoint(1h + 179s)), 0u);
  EXPECT_EQ(StatsManager::cleanup_pass(table, async::TimePoint(1h + 180s)), 1u);
}

// Peers name counters (their ids are labels): past the cap a new one still
// counts for its holder but is not listed, and the refusals are; room made
// by the cleanup pass is room again.
TEST(StatsManager, ATableAtItsCapListsNoNewCounter) {
  auto clock = std::make_shared<FakeClock>();
  boost::asio::io_context io;  // outlives the table, whose sweep runs on it
  StatsManager stats(clock, 2);
  auto listed = [&](const std::string& name) {
    auto snap = stats.snapshot();
    return std::ranges::any_of(snap, [&](const CounterSnapshot& s) { return s.key.name == name; });
  };
  auto refused = [&] {
    for (const auto& s : stats.snapshot())
      if (s.key.name == "stats_counters_refused") return s.value;
    return uint64_t{0};
  };
  stats.get_counter("a", {{"peer", "1"}}).add();
  auto b = stats.get_counter("a", {{"peer", "2"}});
  auto c = stats.get_counter("a", {{"peer", "3"}});
  c.add(5);
  EXPECT_EQ(c.get(), 5u);  // counts for its holder
  EXPECT_EQ(stats.size(), 2u);
  EXPECT_EQ(refused(), 1u);
  stats.get_counter("a", {{"peer", "1"}}).add();  // one it holds already
  EXPECT_EQ(refused(), 1u);
  b = {};
  stats.start(io.get_executor());
  io.poll();  // the first pass stamps
  clock->advance(240s);
  io.poll();
  EXPECT_EQ(stats.size(), 0u);
  stats.get_counter("d").add();
  EXPECT_TRUE(listed("d"));
  stats.stop();
  io.poll();  // the sweep ends
}

TEST(StatsManager, SourcesJoinSnapshotsWhileTheirOwnerHoldsThem) {
  StatsManager stats(std::make_shared<FakeClock>());
  auto source = std::make_shared<const CounterSource>(
      [](std::vector<CounterSnapshot>& out) { out.push_back({{"kept_elsewhere", {}}, 7}); });
  stats.add_source(source);
  auto snap = stats.snapshot();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].key.name, "kept_elsewhere");
  EXPECT_EQ(snap[0].value, 7u);
  source.reset();
  EXPECT_TRUE(stats.snapshot().empty());
}

TEST(StatsManager, NoPassBeforeTheClockCanLookBack) {
  StatsManager::Table table;
  table.get_or_insert(MetricKey{"x", {}}, [] { return std::make_shared<CounterRecord>(); });
  EXPECT_EQ(StatsManager::cleanup_pass(table, async::TimePoint(179s)), 0u);
  EXPECT_EQ(table.size(), 1u);
  EXPECT_EQ(StatsManager::cleanup_pass(table, async::TimePoint(180s)), 1u);
  EXPECT_EQ(table.size(), 0u);
}

TEST(StatsManager, CleanupTaskRunsEvery60SecondsAndEndsOnStop) {
  boost::asio::io_context io;
  auto clock = std::make_shared<FakeClock>();
  auto stats = std::make_unique<StatsManager>(clock);
  stats->get_counter("old").add();  // not held from here on
  stats->start(io.get_executor());
  io.poll();  // first tick at once: too recent to drop
  EXPECT_EQ(stats->size(), 1u);
  EXPECT_EQ(clock->sleepers(), 1u);

  clock->advance(120s);  // tick at +120 s: still recent
  io.poll();
  EXPECT_EQ(stats->size(), 1u);
  clock->advance(60s);  // tick at +180 s: old enough
  io.poll();
  EXPECT_EQ(stats->size(), 0u);

  stats->get_counter("later").add();
  stats->stop();
  io.poll();
  clock->advance(1h);
  io.poll();
  EXPECT_EQ(stats->size(), 1u);  // no pass after stop
  EXPECT_TRUE(io.stopped() || io.poll() == 0);
}

TEST(StatsManager, ReleasingTheManagerEndsTheTask) {
  boost::asio::io_context io;
  auto clock = std::make_shared<FakeClock>();
  auto stats = std::make_unique<StatsManager>(clock);
  stats->start(io.get_executor());
  io.poll();
  stats.reset();
  clock->advance(1h);
  io.poll();
  EXPECT_EQ(clock->sleepers(), 0u);
  EXPECT_EQ(io.poll(), 0u);
}

TEST(TokenBucket, RefillsInWholePeriodsUpToCapacity) {
  auto clock = std::make_shared<FakeClock>();
  TokenBucket b({.capacity = 1000, .fill_rate = 10000, .refill_period = 10ms}, clock);
  EXPECT_TRUE(b.try_consume(1000));
  EXPECT_FALSE(b.try_consume(1));
  clock->advance(9ms);
  EXPECT_EQ(b.available(), 0u);  // no whole period yet
  clock->advance(1ms);
  EXPECT_EQ(b.available(), 100u);
  clock->advance(25ms);  // two more whole periods; the half one carries over
  EXPECT_EQ(b.available(), 300u);
  clock->advance(5ms);
  EXPECT_EQ(b.available(), 400u);
  EXPECT_FALSE(b.try_consume(401));
  EXPECT_EQ(b.available(), 400u);  // a refused take takes nothing
  clock->advance(1h);
  EXPECT_EQ(b.available(), 1000u);
}

TEST(TokenBucket, SlowRateLookedAtEveryPeriodStillFills) {
  // 10 tokens a second is a tenth of a token per 10 ms period: the fractions
  // must add up even when every period is looked at.
  auto clock = std::make_shared<FakeClock>();
  TokenBucket b({.capacity = 5, .fill_rate = 10, .refill_period = 10ms}, clock);
  EXPECT_TRUE(b.try_consume(5));
  int taken = 0;
  for (int i = 0; i < 100; ++i) {
    clock->advance(10ms);
    if (b.try_consume(1)) ++taken;
  }
  EXPECT_EQ(taken, 10);
}

TEST(TokenBucket, ConsumeWaitsForRefillsAndClampsChargesAboveCapacity) {
  struct Case {
    std::string name;
    uint64_t charge;
    std::chrono::milliseconds done_after;  // of an empty bucket
    uint64_t left;
  };
  const std::vector<Case> cases = {
      {"within one refill", 100, 10ms, 0},
      {"over several refills", 250, 30ms, 50},
      {"exactly the capacity", 1000, 100ms, 0},
      {"above the capacity: clamped, not stuck", 5000, 100ms, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    auto clock = std::make_shared<FakeClock>();
    auto b = std::make_shared<TokenBucket>(TokenBucketParams{.capacity = 1000, .fill_rate = 10000}, clock);
    bool done = false;
    test::start(io, [&]() -> boost::asio::awaitable<void> {
      co_await b->consume(1000);  // a full bucket pays at once
      EXPECT_EQ(b->available(), 0u);
      co_await b->consume(c.charge);
      done = true;
    });
    for (auto t = 0ms; t < c.done_after; t += 1ms) {
      test::drain(io);
      ASSERT_FALSE(done) << "done after " << t.count() << " ms";
      clock->advance(1ms);
    }
    test::drain(io);
    ASSERT_TRUE(done);
    EXPECT_EQ(b->available(), c.left);
  }
}

TEST(TokenBucket, UnlimitedRateDoesNotWrap) {
  auto clock = std::make_shared<FakeClock>();
  const uint64_t max = UINT64_MAX;
  TokenBucket b({.capacity = max, .fill_rate = max, .refill_period = 10ms}, clock);
  EXPECT_TRUE(b.try_consume(max));
  clock->advance(24h);
  EXPECT_EQ(b.available(), max);
}

TEST(TokenBucket, ParamsFromLimiterRecord) {
  using Limit = pb::common::LimiterConfig;
  constexpr uint64_t max = UINT64_MAX;
  const auto max_period = std::chrono::duration_cast<std::chrono::milliseconds>(async::Duration::max());
  struct Case {
    std::string name;
    Limit limit;
    TokenBucketParams want;
  };
  const std::vector<Case> cases = {
      {"empty: no limit", Limit{}, {max, max, 10ms}},
      {"zero rate raised to the floor", Limit{.bps = 0}, {8196, 8196, 10ms}},
      {"rate below the floor", Limit{.bps = 8195}, {8196, 8196, 10ms}},
      {"rate at the floor", Limit{.bps = 8196}, {8196, 8196, 10ms}},
      {"burst of three seconds", Limit{.burst_rate = 3, .bps = 100000}, {300000, 100000, 10ms}},
      {"zero burst counts as one", Limit{.burst_rate = 0, .bps = 100000}, {100000, 100000, 10ms}},
      {"burst without rate stays unlimited", Limit{.burst_rate = 4}, {max / 4 * 4, max / 4, 10ms}},
      {"capacity saturates", Limit{.burst_rate = 2, .bps = max}, {max, max, 10ms}},
      {"zero refill counts as 1 ms", Limit{.bps = 100000, .fill_duration_ms = 0}, {100000, 100000, 1ms}},
      {"refill every 1.5 s", Limit{.bps = 100000, .fill_duration_ms = 1500}, {100000, 100000, 1500ms}},
      {"longest refill the clock can count", Limit{.fill_duration_ms = max}, {max, max, max_period}},
  };
  auto clock = std::make_shared<FakeClock>();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TokenBucketParams p = token_bucket_params(c.limit);
    EXPECT_EQ(p.capacity, c.want.capacity);
    EXPECT_EQ(p.fill_rate, c.want.fill_rate);
    EXPECT_EQ(p.refill_period, c.want.refill_period);
    TokenBucket b(p, clock);  // every result makes a working bucket
    EXPECT_EQ(b.available(), p.capacity);
  }
}

TEST(TokenBucketManager, SameNameSharesOneBucket) {
  TokenBucketManager m(std::make_shared<FakeClock>());
  auto a = m.get_or_create("instance:recv", {.capacity = 10, .fill_rate = 10});
  auto b = m.get_or_create("instance:recv", {.capacity = 99, .fill_rate = 99});
  EXPECT_EQ(a, b);
  EXPECT_EQ(b->params().capacity, 10u);
}

TEST(TokenBucketManager, RetainedText) {
  EXPECT_EQ(TokenBucketManager::retained_text(2, 3), "Retained buckets: 2 (1 dropped)");
  EXPECT_EQ(TokenBucketManager::retained_text(5, 3), "Retained buckets: 5 (0 dropped)");
}

TEST(TokenBucketManager, UpkeepDropsUnheldBucketsAndLogsAfterTheWait) {
  LogCapture log("tessarin::node::token_bucket", spdlog::level::info);
  boost::asio::io_context io;
  auto clock = std::make_shared<FakeClock>();
  auto m = std::make_unique<TokenBucketManager>(clock);
  auto a = m->get_or_create("a", {.capacity = 1, .fill_rate = 1});
  auto b = m->get_or_create("b", {.capacity = 1, .fill_rate = 1});
  m->get_or_create("c", {.capacity = 1, .fill_rate = 1});  // nobody keeps it
  m->start(io.get_executor());
  io.poll();  // first sweep runs at once
  EXPECT_EQ(m->size(), 2u);
  EXPECT_TRUE(log.lines().empty());
  clock->advance(5s);
  io.poll();
  EXPECT_EQ(log.lines(), std::vector<std::string>{"Retained buckets: 2 (1 dropped)"});

  // The line reports the count before a sweep against the count after the
  // wait that follows it, so a bucket let go now shows up one round later.
  b.reset();
  clock->advance(5s);
  io.poll();
  EXPECT_EQ(m->size(), 1u);
  EXPECT_EQ(log.lines().back(), "Retained buckets: 2 (0 dropped)");
  clock->advance(5s);
  io.poll();
  EXPECT_EQ(log.lines().back(), "Retained buckets: 1 (1 dropped)");

  m.reset();  // releasing the registry ends its task
  clock->advance(1h);
  io.poll();
  EXPECT_EQ(log.lines().size(), 3u);
  EXPECT_EQ(io.poll(), 0u);
}

}  // namespace
}  // namespace tessarin::node
