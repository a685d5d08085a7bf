// The reconnect cycle on a fake clock: first tick at once, a tick at once
// for a URL added while running, an early redial when a connection dies,
// one task per dead URL, a dial beside a stuck connection (to a configured
// URL or not) when a link comes back, results back into the set, listing
// states, removals while a reconnect runs, the time budget, and a gone peer
// host.
#include <gtest/gtest.h>

#include "connector/fixture.h"
#include "connector/manual.h"
#include "tunnel/ring_tunnel.h"

// GCC 12 with the sanitizers misreads Asio's recycled coroutine frames as a
// new/delete mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tessarin::connector {
namespace {
using namespace testing;
using namespace std::chrono_literals;

const Url kLive = *Url::parse("ring://00000000-0000-0000-0000-0000000000a1");
const Url kDead = *Url::parse("ring://00000000-0000-0000-0000-0000000000a2");

class ManualTest : public ConnectorFixture {
 protected:
  void SetUp() override {
    events.emplace(ctx->subscribe());
    run(listener.listen());
    accept_loop();
  }
  void TearDown() override {
    manager.reset();
    accepting.stop();
    ConnectorFixture::TearDown();
  }
  void accept_loop() {
    accepting.spawn([](ManualTest* self) -> asio::awaitable<void> {
      for (;;) {
        auto t = co_await self->listener.accept();
        if (!t) co_return;
        self->accepted.push_back(std::move(*t));
      }
    }(this));
  }
  void start() {
    manager = std::make_unique<ManualConnectorManager>(env_for(), host, io.get_executor());
  }
  void tick() {
    clock->advance(kReconnectInterval);
    rpc::test::settle(io);
  }
  std::map<std::string, ConnectorStatus> listing() {
    std::map<std::string, ConnectorStatus> out;
    for (auto& l : manager->collect_connector_urls()) out[l.url.str()] = l.status;
    return out;
  }
  // Event names (and ConnectError's texts) since the last call.
  std::vector<std::string> take_events() {
    std::vector<std::string> out;
    while (auto e = events->try_recv()) {
      if (auto* ce = std::get_if<node::event::ConnectError>(&*e)) out.push_back("ConnectError " + ce->ip_version + " " + ce->error);
      else if (std::holds_alternative<node::event::Connecting>(*e)) out.push_back("Connecting");
    }
    return out;
  }

  // What the peer manager issues when a connection goes.
  void conn_removed() { ctx->issue_event(node::event::PeerConnRemoved{proto::RegisteredMessage::of(pb::common::Url{})}); }

  tunnel::RingTunnelListener listener{kLive};
  std::vector<tunnel::TunnelPtr> accepted;
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  std::unique_ptr<ManualConnectorManager> manager;
  std::optional<node::EventBusReceiver> events;
  async::TaskSet accepting{io.get_executor()};
};

TEST_F(ManualTest, FirstTickDialsEveryDeadUrlAndFailuresAreRetriedEachSecond) {
  start();
  manager->add_connector(kLive);
  manager->add_connector(kDead);
  rpc::test::settle(io);  // the first tick fires at once
  ASSERT_EQ(host->handshakes.size(), 1u);
  EXPECT_EQ(accepted.size(), 1u);
  EXPECT_EQ(host->expected_ids.front(), std::nullopt);
  auto ev = take_events();
  ASSERT_EQ(ev.size(), 3u);  // Connecting twice, one ConnectError for the URL without a listener
  EXPECT_EQ(std::count(ev.begin(), ev.end(), "Connecting"), 2);
  EXPECT_TRUE(std::any_of(ev.begin(), ev.end(), [](auto& e) { return e.starts_with("ConnectError Both tunnel error"); }));

  // Both URLs are back in the set; the dialled one now has a live connection.
  host->alive_urls.insert(kLive.str());
  EXPECT_EQ(listing(), (std::map<std::string, ConnectorStatus>{{kLive.str(), ConnectorStatus::Connected},
                                                                {kDead.str(), ConnectorStatus::Disconnected}}));
  tick();
  EXPECT_EQ(host->handshakes.size(), 1u);  // only the dead one was tried again
  EXPECT_EQ(take_events().size(), 2u);
}

TEST_F(ManualTest, UrlAddedWhileRunningIsDialledWithoutWaitingForATick) {
  start();
  rpc::test::settle(io);  // the first tick has passed with nothing configured
  manager->add_connector(kLive);
  rpc::test::settle(io);  // the clock has not moved
  ASSERT_EQ(host->handshakes.size(), 1u);
  EXPECT_EQ(accepted.size(), 1u);
  host->alive_urls.insert(kLive.str());

  // Half-way to the next tick: dialled at once, then retried on the
  // schedule, no more often.
  clock->advance(kReconnectInterval / 2);
  rpc::test::settle(io);
  take_events();
  manager->add_connector(kDead);
  rpc::test::settle(io);
  EXPECT_EQ(take_events().size(), 2u);  // Connecting and ConnectError of the dead URL
  clock->advance(kReconnectInterval / 2);
  rpc::test::settle(io);
  EXPECT_EQ(take_events().size(), 2u);
  clock->advance(kReconnectInterval / 2);
  rpc::test::settle(io);
  EXPECT_TRUE(take_events().empty());
  EXPECT_EQ(host->handshakes.size(), 1u);
}

// A death redials at once a URL whose last dial worked and is an interval
// old or more; a URL whose dial failed, or is younger, waits for the tick.
TEST_F(ManualTest, ADeadConnectionIsRedialledAtOnceUnlessItsDialFailedOrIsFresh) {
  start();
  manager->add_connector(kLive);
  manager->add_connector(kDead);
  rpc::test::settle(io);  // the first tick: kLive connects, kDead fails
  ASSERT_EQ(host->handshakes.size(), 1u);
  host->alive_urls.insert(kLive.str());
  clock->advance(kReconnectInterval * 3 / 2);  // the tick at 1 s tries kDead again
  rpc::test::settle(io);
  take_events();

  host->alive_urls.clear();  // kLive's connection dies
  conn_removed();
  rpc::test::settle(io);  // the clock has not moved
  EXPECT_EQ(host->handshakes.size(), 2u);
  EXPECT_EQ(take_events(), std::vector<std::string>{"Connecting"});  // kLive alone

  // The new connection dies as soon as it stands: no dial before the tick.
  conn_removed();
  rpc::test::settle(io);
  EXPECT_EQ(host->handshakes.size(), 2u);
  EXPECT_TRUE(take_events().empty());
  clock->advance(kReconnectInterval / 2);
  rpc::test::settle(io);
  EXPECT_EQ(host->handshakes.size(), 3u);
  EXPECT_EQ(take_events().size(), 3u);  // Connecting twice, kDead's ConnectError
}

// A redial after a death that fails (a link just gone down has no route)
// is tried again 250, 500 and 1000 ms later, the ticks meanwhile finding the
// URL busy; then the ticks alone, and a failed URL is not redialled early.
TEST_F(ManualTest, AFailedRedialAfterADeathBacksOffThenKeepsToTheTicks) {
  start();
  manager->add_connector(kLive);
  rpc::test::settle(io);
  host->alive_urls.insert(kLive.str());
  clock->advance(kReconnectInterval * 3 / 2);
  rpc::test::settle(io);
  ASSERT_EQ(host->handshakes.size(), 1u);

  host->alive_urls.clear();
  host->answer_peer.reset();  // every handshake fails from now on
  conn_removed();
  rpc::test::settle(io);
  EXPECT_EQ(host->handshakes.size(), 2u);
  size_t dials = 2;
  for (auto wait : {250ms, 500ms, 1000ms}) {
    SCOPED_TRACE(wait.count());
    clock->advance(wait - 1ms);
    rpc::test::settle(io);
    EXPECT_EQ(host->handshakes.size(), dials);
    clock->advance(1ms);
    rpc::test::settle(io);
    EXPECT_EQ(host->handshakes.size(), ++dials);
  }
  clock->advance(kReconnectInterval * 3 / 4 - 1ms);  // just before the tick at 4 s
  rpc::test::settle(io);
  EXPECT_EQ(host->handshakes.size(), dials);
  conn_removed();
  rpc::test::settle(io);
  EXPECT_EQ(host->handshakes.size(), dials);
  clock->advance(1ms);
  rpc::test::settle(io);
  EXPECT_EQ(host->handshakes.size(), dials + 1);
}

// A relay that refuses this node closes each connection as soon as it
// stands: the first refusal waits for the tick, each further one in a row
// 1, 3, 7... intervals more, instead of a dial every second.
TEST_F(ManualTest, RefusedConnectionsBackOff) {
  start();
  manager->add_connector(kLive);
  std::vector<int> dialled_at;  // seconds
  size_t seen = 0;
  for (int t = 0; t <= 20; ++t) {
    if (t > 0) tick();
    rpc::test::settle(io);
    if (host->handshakes.size() == seen) continue;
    seen = host->handshakes.size();
    dialled_at.push_back(t);
    conn_removed();  // refused right after the handshake
    rpc::test::settle(io);
  }
  EXPECT_EQ(dialled_at, (std::vector<int>{0, 1, 2, 5, 12}));
}

// A link or route coming back ends the wait of a failed redial, and dials
// a URL that keeps to the ticks, without waiting for either.
TEST_F(ManualTest, ALinkComingBackRedialsAtOnce) {
  start();
  manager->add_connector(kLive);
  rpc::test::settle(io);
  host->alive_urls.insert(kLive.str());
  clock->advance(kReconnectInterval * 3 / 2);
  rpc::test::settle(io);
  ASSERT_EQ(host->handshakes.size(), 1u);

  host->alive_urls.clear();
  host->answer_peer.reset();  // the link is down: every handshake fails
  conn_removed();
  rpc::test::settle(io);
  EXPECT_EQ(host->handshakes.size(), 2u);  // the redial at once, failed; 250 ms to wait
  manager->network_changed();
  rpc::test::settle(io);  // the clock has not moved
  EXPECT_EQ(host->handshakes.size(), 3u);

  // Past the retries, the URL keeps to the ticks; the link comes back
  // between two of them.
  clock->advance(2500ms);
  rpc::test::settle(io);
  const size_t before = host->handshakes.size();
  clock->advance(kReconnectInterval / 4);
  rpc::test::settle(io);
  EXPECT_EQ(host->handshakes.size(), before);
  manager->network_changed();
  rpc::test::settle(io);
  EXPECT_EQ(host->handshakes.size(), before + 1);
}

// A link coming back dials beside a live connection whose transport is
// stuck and resets the stuck one only once the new one stands; a healthy
// one gets no dial, a failed dial resets nothing, and ticks never look.
// A connection to a URL that is not configured (the direct connector's)
// gets the same dial, to the same peer, and its URL is never configured.
TEST_F(ManualTest, ALinkComingBackReplacesAStuckConnection) {
  const std::pair<uint32_t, peers::ConnId> old{7, peers::ConnId{{9}}};
  struct Case {
    const char* name;
    bool configured;
    bool stuck;
    bool dial_works;
    std::vector<std::string> calls;  // of the host, after the first dial's
  };
  const Case cases[] = {
      {"stuck", true, true, true, {"admitted", "reset"}},
      {"healthy", true, false, true, {}},
      {"stuck, the dial fails", true, true, false, {}},
      {"not configured, stuck", false, true, true, {"admitted", "reset"}},
      {"not configured, healthy", false, false, true, {}},
      {"not configured, stuck, the dial fails", false, true, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host = std::make_shared<FakeHost>();
    start();
    const size_t first = c.configured ? 1 : 0;  // the configured URL's own dial
    if (c.configured) manager->add_connector(kLive);
    rpc::test::settle(io);
    host->alive_urls.insert(kLive.str());
    ASSERT_EQ(host->calls, std::vector<std::string>(first, "admitted"));
    host->calls.clear();
    if (c.stuck) host->stuck[kLive.str()] = {old};
    if (!c.dial_works) host->answer_peer.reset();
    host->hold = std::make_shared<async::Notifier>();
    manager->network_changed();
    rpc::test::settle(io);  // the clock has not moved
    EXPECT_EQ(host->handshakes.size(), first + (c.stuck ? 1 : 0));
    EXPECT_TRUE(host->resets.empty());  // the new connection does not stand yet
    if (!c.configured) EXPECT_TRUE(listing().empty());
    host->hold->notify_one();
    rpc::test::settle(io);
    EXPECT_EQ(host->calls, c.calls);
    if (c.calls.size() == 2) EXPECT_EQ(host->resets, (std::vector{old}));
    // A URL not configured asks for the peer it had.
    if (c.stuck) {
      ASSERT_FALSE(host->expected_ids.empty());
      EXPECT_EQ(host->expected_ids.back(), c.configured ? std::nullopt : std::optional(old.first));
    }
    host->hold.reset();
    tick();
    tick();
    EXPECT_EQ(host->handshakes.size(), first + (c.stuck ? 1 : 0));
    if (!c.configured) {
      EXPECT_TRUE(listing().empty());
      EXPECT_EQ(manager->remove_connector(kLive).error().kind(), CoreErrorKind::NotFound);
    }
    manager.reset();
  }
}

// A stuck connection to a URL that is not configured gets one dial at a
// time, however often links come back meanwhile; once it is over, the
// next link event may dial again.
TEST_F(ManualTest, AStuckUnconfiguredUrlIsDialledOnceAtATime) {
  const std::pair<uint32_t, peers::ConnId> old{7, peers::ConnId{{9}}};
  start();
  rpc::test::settle(io);
  host->alive_urls.insert(kLive.str());
  host->stuck[kLive.str()] = {old};
  host->answer_peer.reset();  // every dial fails: the connection stays stuck
  host->hold = std::make_shared<async::Notifier>();
  manager->network_changed();
  rpc::test::settle(io);
  ASSERT_EQ(host->handshakes.size(), 1u);
  manager->network_changed();
  manager->network_changed();
  rpc::test::settle(io);
  EXPECT_EQ(host->handshakes.size(), 1u);
  // Links changed during the dial: it is tried again, once, after it.
  host->hold->notify_one();
  rpc::test::settle(io);
  EXPECT_EQ(host->handshakes.size(), 2u);
  host->hold->notify_one();
  rpc::test::settle(io);
  EXPECT_EQ(host->handshakes.size(), 2u);
  EXPECT_TRUE(host->resets.empty());
  host->hold.reset();
  manager->network_changed();
  rpc::test::settle(io);
  EXPECT_EQ(host->handshakes.size(), 3u);
  EXPECT_TRUE(host->resets.empty());
  EXPECT_TRUE(listing().empty());
}

TEST_F(ManualTest, RemovalWhileReconnectingWaitsForTheTask) {
  host->hold = std::make_shared<async::Notifier>();
  start();
  manager->add_connector(kLive);
  tick();
  ASSERT_EQ(host->handshakes.size(), 1u);
  EXPECT_EQ(listing(), (std::map<std::string, ConnectorStatus>{{kLive.str(), ConnectorStatus::Connecting}}));
  ASSERT_TRUE(manager->remove_connector(kLive));
  EXPECT_TRUE(manager->remove_connector(kLive));  // still listed as Connecting
  tick();
  EXPECT_EQ(host->handshakes.size(), 1u);  // never two tasks for one URL
  host->hold->notify_one();
  rpc::test::settle(io);
  EXPECT_TRUE(manager->collect_dead_conns().empty());  // the removal is carried out now
  EXPECT_TRUE(listing().empty());
  auto again = manager->remove_connector(kLive);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), CoreErrorKind::NotFound);
  tick();
  EXPECT_EQ(host->handshakes.size(), 1u);
}

TEST_F(ManualTest, HandshakeBoundByTheTimeBudget) {
  host->hold = std::make_shared<async::Notifier>();
  start();
  rpc::test::settle(io);
  clock->advance(kReconnectInterval / 2);  // the budget ends between two ticks
  rpc::test::settle(io);
  manager->add_connector(kLive);
  rpc::test::settle(io);  // dialled at once; the handshake waits
  ASSERT_EQ(host->handshakes.size(), 1u);
  take_events();
  // The ticks on the way find it still dialling; the budget ends it.
  clock->advance(kDirectBudget - kReconnectInterval / 4);
  rpc::test::settle(io);
  EXPECT_TRUE(take_events().empty());
  clock->advance(kReconnectInterval / 4);
  rpc::test::settle(io);
  auto ev = take_events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0], "ConnectError Both anyhow error: handshake timeout after 2s");
  EXPECT_EQ(listing(), (std::map<std::string, ConnectorStatus>{{kLive.str(), ConnectorStatus::Disconnected}}));
}

// A dial that ran out its budget has waited longer than a tick already: it
// is dialled again at once, not at the next tick.
TEST_F(ManualTest, ATimedOutDialIsRedialledAtOnce) {
  host->hold = std::make_shared<async::Notifier>();
  start();
  rpc::test::settle(io);
  clock->advance(kReconnectInterval / 2);
  rpc::test::settle(io);
  manager->add_connector(kLive);
  rpc::test::settle(io);
  ASSERT_EQ(host->handshakes.size(), 1u);
  take_events();
  clock->advance(kDirectBudget);
  rpc::test::settle(io);  // between two ticks
  EXPECT_EQ(host->handshakes.size(), 2u);
  auto ev = take_events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0], "ConnectError Both anyhow error: handshake timeout after 2s");
  EXPECT_EQ(ev[1], "Connecting");
}

TEST_F(ManualTest, TcpUrlIsPlannedByAddressFamily) {
  TcpSink sink(io);
  const Url url = *Url::parse(fmt::format("tcp://127.0.0.1:{}", sink.port()));
  start();
  manager->add_connector(url);
  tick();
  // The connect is real socket work: wait for it (the budget runs on the fake clock).
  for (int i = 0; i < 100 && host->handshakes.empty(); ++i) io.run_one_for(std::chrono::milliseconds(100));
  ASSERT_EQ(host->handshakes.size(), 1u);
  ASSERT_TRUE(host->handshakes[0] && host->handshakes[0]->remote_addr);
  EXPECT_EQ(host->handshakes[0]->remote_addr->str(), url.str());
  EXPECT_EQ(take_events(), std::vector<std::string>{"Connecting"});
}

TEST_F(ManualTest, GonePeerHostStartsNothing) {
  start();
  manager->add_connector(kLive);
  host.reset();
  tick();
  tick();
  EXPECT_TRUE(accepted.empty());
  EXPECT_TRUE(manager->collect_dead_conns().empty());
}

TEST(DurationDebug, UsualForms) {
  EXPECT_EQ(duration_debug(std::chrono::milliseconds(1500)), "1.5s");
  EXPECT_EQ(duration_debug(std::chrono::seconds(2)), "2s");
  EXPECT_EQ(duration_debug(std::chrono::milliseconds(250)), "250ms");
}

}  // namespace
}  // namespace tessarin::connector
