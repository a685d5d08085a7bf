#include "tunnel/listener_manager.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <thread>

#include "support/co_run.h"
#include "support/error_capture.h"
#include "tunnel/ring_tunnel.h"
#include "tunnel/tcp.h"
#include "tunnel/udp_tunnel.h"

namespace tessarin::tunnel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct FakeHost : ListenerHost {
  RingId id = new_ring_id();
  std::vector<Url> uris;
  bool ipv6 = false;
  std::vector<Url> running;
  std::vector<ListenerEvent> events;
  RingId instance_id() const override { return id; }
  std::vector<Url> listener_uris() const override { return uris; }
  bool enable_ipv6() const override { return ipv6; }
  void add_running_listener(const Url& u) override {
    if (std::find(running.begin(), running.end(), u) == running.end()) running.push_back(u);
  }
  void issue_event(ListenerEvent e) override { events.push_back(std::move(e)); }
  template <class T>
  size_t count() const {
    return std::count_if(events.begin(), events.end(), [](const auto& e) { return std::holds_alternative<T>(e); });
  }
};

struct FakeConsumer : TunnelConsumer {
  std::vector<TunnelPtr> tunnels;
  bool refuse = false;  // as a failed server handshake
  asio::awaitable<Result<void>> add_tunnel_as_server(TunnelPtr t, bool direct) override {
    EXPECT_TRUE(direct);
    if (refuse) co_return make_error("handshake refused");
    tunnels.push_back(std::move(t));
    co_return Result<void>{};
  }
};

// Takes a tunnel once its first packet arrives, as a server handshake would:
// a client that sends nothing keeps its hand-over running.
struct FirstPacketConsumer : TunnelConsumer {
  std::vector<std::pair<StreamPtr, SinkPtr>> kept;
  asio::awaitable<Result<void>> add_tunnel_as_server(TunnelPtr t, bool) override {
    auto [stream, sink] = t->split();
    auto first = co_await stream->next();
    if (!first || !*first) co_return make_error("closed during handshake");
    kept.emplace_back(std::move(stream), std::move(sink));
    co_return Result<void>{};
  }
};

// A listener whose listen fails while `fail` is set.
struct FlakyListener : TunnelListener {
  explicit FlakyListener(std::shared_ptr<int> fails_left) : fails_left_(std::move(fails_left)) {}
  asio::awaitable<TunnelResult<void>> listen() override {
    if (*fails_left_ > 0) {
      --*fails_left_;
      co_return tunnel_error(TunnelError::io(std::make_error_code(std::errc::address_in_use)));
    }
    co_return TunnelResult<void>{};
  }
  asio::awaitable<TunnelResult<TunnelPtr>> accept() override {
    co_return tunnel_error(TunnelError::InternalError{"socket failed"});
  }
  Url local_url() const override { return *Url::parse("tcp://127.0.0.1:1"); }
  std::shared_ptr<int> fails_left_;
};

struct ManagerFixture : ::testing::Test {
  asio::io_context io;
  std::shared_ptr<async::FakeClock> clock = std::make_shared<async::FakeClock>();
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  std::shared_ptr<FakeConsumer> consumer = std::make_shared<FakeConsumer>();
  std::unique_ptr<ListenerManager> mgr;

  void make() {
    mgr = std::make_unique<ListenerManager>(io.get_executor(), host, consumer, ListenerManager::Options{clock, 1000ms});
  }
  template <class T>
  T run(asio::awaitable<T> aw) {
    return test::run_until_done(io, std::move(aw));
  }
  void pump() {
    io.restart();
    io.poll();
  }
  void TearDown() override {
    mgr.reset();
    io.restart();
    io.poll();
  }
};

TEST_F(ManagerFixture, PreparesRingFirstAndIpv6Twins) {
  host->ipv6 = true;
  for (auto u : {"udp://0.0.0.0:11010", "quic://0.0.0.0:11012", "tcp://[::]:11010", "ring://x", "txt://a.b",
                 "http://a.b/x", "tcp://127.0.0.1:0"}) {
    host->uris.push_back(*Url::parse(u));
  }
  make();
  register_listener_kind("quic", [](asio::any_io_executor, const Url& u,
                                    const ListenerParams&) -> std::unique_ptr<TunnelListener> {
    return std::make_unique<RingTunnelListener>(u);  // stand-in kind
  });
  ASSERT_TRUE(run(mgr->prepare_listeners()));
  // ring, udp, udp twin, quic, tcp [::], tcp 127.0.0.1
  ASSERT_EQ(mgr->listeners().size(), 6u);
  auto first = mgr->listeners()[0].creator();
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)->local_url().str(), "ring://" + ring_id_text(host->id));
  auto twin = mgr->listeners()[2].creator();
  EXPECT_EQ((*twin)->local_url().str(), "udp://[::]:11010");
  EXPECT_FALSE(mgr->listeners()[2].must_succ);
  EXPECT_EQ(host->count<ListenerAddFailed>(), 3u);  // ring, txt, http
}

TEST_F(ManagerFixture, RunsRingTcpUdpAndHandsTunnelsOver) {
  host->uris = {*Url::parse("tcp://127.0.0.1:0"), *Url::parse("udp://127.0.0.1:0")};
  make();
  ASSERT_TRUE(run(mgr->prepare_listeners()));
  ASSERT_TRUE(run(mgr->run()));
  for (int i = 0; i < 1000 && host->count<ListenerAdded>() < 3; ++i) pump();
  EXPECT_EQ(host->count<ListenerAdded>(), 3u);
  EXPECT_EQ(host->running.size(), 3u);
  RingTunnelConnector dial(*Url::parse("ring://" + ring_id_text(host->id)));
  auto t = run(dial.connect());
  ASSERT_TRUE(t);
  for (int i = 0; i < 1000 && consumer->tunnels.empty(); ++i) pump();
  EXPECT_EQ(consumer->tunnels.size(), 1u);
  EXPECT_EQ(host->count<ConnectionAccepted>(), 1u);
}

// A UDP connection whose handshake has finished no longer counts in the
// listener's share of unauthenticated ones: one address may hold more
// connections than that share.
TEST_F(ManagerFixture, HandshakenUdpConnectionsLeaveThePendingShare) {
  host->uris = {*Url::parse("udp://127.0.0.1:0")};
  make();
  ASSERT_TRUE(run(mgr->prepare_listeners()));
  ASSERT_TRUE(run(mgr->run()));
  for (int i = 0; i < 1000 && host->count<ListenerAdded>() < 2; ++i) pump();
  ASSERT_EQ(host->running.size(), 2u);
  const Url url = host->running[1];
  ASSERT_EQ(url.scheme(), "udp");
  const size_t count = UdpListenerOptions{}.max_pending_per_addr + 4;
  std::vector<TunnelPtr> dialled;
  for (size_t n = 1; n <= count; ++n) {
    SCOPED_TRACE(n);
    UdpTunnelConnector connector(io.get_executor(), url);
    auto t = run(connector.connect());
    ASSERT_TRUE(t) << t.error().to_string();
    dialled.push_back(std::move(*t));
    for (int i = 0; i < 1000 && consumer->tunnels.size() < n; ++i) pump();
    ASSERT_EQ(consumer->tunnels.size(), n);
  }
}

TEST_F(ManagerFixture, RefusedConnectionIsReportedAsItsErrorAlone) {
  consumer->refuse = true;
  make();
  ASSERT_TRUE(run(mgr->prepare_listeners()));
  ASSERT_TRUE(run(mgr->run()));
  pump();
  RingTunnelConnector dial(*Url::parse("ring://" + ring_id_text(host->id)));
  ASSERT_TRUE(run(dial.connect()));
  for (int i = 0; i < 1000 && host->count<ConnectionError>() == 0; ++i) pump();
  EXPECT_EQ(host->count<ConnectionError>(), 1u);
  EXPECT_EQ(host->count<ConnectionAccepted>(), 0u);
}

TEST_F(ManagerFixture, StopWithListenersAcceptingLogsNoErrorsAndReportsNoFailure) {
  host->uris = {*Url::parse("tcp://127.0.0.1:0"), *Url::parse("udp://127.0.0.1:0")};
  make();
  ASSERT_TRUE(run(mgr->prepare_listeners()));
  ASSERT_TRUE(run(mgr->run()));
  for (int i = 0; i < 1000 && host->count<ListenerAdded>() < 3; ++i) pump();
  ASSERT_EQ(host->count<ListenerAdded>(), 3u);
  test::ErrorCapture capture({"tessarin::tunnel::listener_manager", "tessarin::tunnel::tcp",
                              "tessarin::tunnel::ring", "tessarin::tunnel::udp"});
  const size_t events = host->events.size();
  mgr->stop();
  for (int i = 0; i < 20; ++i) pump();
  EXPECT_EQ(capture.lines(), std::vector<std::string>{});
  EXPECT_EQ(host->events.size(), events);  // no ListenerAcceptFailed for a stop
}

// Connections that never finish their handshake hold a pending slot each,
// within a cap and a share per source; later ones are closed at once and
// counted, the idle ones are closed at the deadline, and then an honest client
// gets in.
TEST_F(ManagerFixture, PendingHandshakesAreCappedPerSourceAndInTotalAndTimeOut) {
  using asio::ip::tcp;
  auto waiter = std::make_shared<FirstPacketConsumer>();
  host->uris = {*Url::parse("tcp://127.0.0.1:0")};
  ListenerManager::Options options{clock, 1000ms};
  options.pending = PendingLimits{.max_pending = 6, .max_pending_per_source = 4, .handshake_deadline = 10s};
  mgr = std::make_unique<ListenerManager>(io.get_executor(), host, waiter, options);
  ASSERT_TRUE(run(mgr->prepare_listeners()));
  ASSERT_TRUE(run(mgr->run()));
  for (int i = 0; i < 1000 && host->running.size() < 2; ++i) pump();
  ASSERT_EQ(host->running.size(), 2u);  // ring, tcp
  const Url url = host->running[1];
  const tcp::endpoint server(asio::ip::make_address("127.0.0.1"), *url.port());

  const auto& drops = mgr->pending_drops();
  auto refused = [&] { return drops.get(PendingDrop::OverCap) + drops.get(PendingDrop::OverSourceShare); };
  // Whether the server has closed this client's connection (read: end of stream).
  auto closed = [&](tcp::socket& s) {
    boost::system::error_code ec;
    char byte;
    for (int i = 0; i < 1000; ++i) {
      s.read_some(asio::buffer(&byte, 1), ec);
      if (ec != asio::error::would_block) break;
      pump();
      std::this_thread::sleep_for(1ms);
    }
    return ec == asio::error::eof;
  };
  auto still_open = [&](tcp::socket& s) {
    boost::system::error_code ec;
    char byte;
    s.read_some(asio::buffer(&byte, 1), ec);
    return ec == asio::error::would_block;
  };

  struct Step {
    const char* from;
    bool admitted;
  };
  const Step steps[] = {
      {"127.0.0.2", true}, {"127.0.0.2", true}, {"127.0.0.2", true}, {"127.0.0.2", true},
      {"127.0.0.2", false},  // over its source's share
      {"127.0.0.3", true}, {"127.0.0.3", true},
      {"127.0.0.4", false},  // over the cap
  };
  std::vector<tcp::socket> clients;
  size_t admitted = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(clients.size());
    tcp::socket& s = clients.emplace_back(io);
    s.open(tcp::v4());
    s.bind(tcp::endpoint(asio::ip::make_address(step.from), 0));
    s.connect(server);
    s.non_blocking(true);
    admitted += step.admitted;
    const size_t seen = clients.size();
    for (int i = 0; i < 1000 && mgr->pending() + refused() < seen; ++i) pump();
    EXPECT_EQ(mgr->pending(), admitted);
    EXPECT_EQ(refused(), seen - admitted);
    if (step.admitted) {
      EXPECT_TRUE(still_open(s));
    } else {
      EXPECT_TRUE(closed(s));
    }
  }
  EXPECT_EQ(drops.get(PendingDrop::OverSourceShare), 1u);
  EXPECT_EQ(drops.get(PendingDrop::OverCap), 1u);
  EXPECT_EQ(host->count<ConnectionAccepted>(), 0u);

  // Every hand-over has started its deadline; then time runs out for all.
  for (int i = 0; i < 1000 && clock->sleepers() < admitted; ++i) pump();
  ASSERT_EQ(clock->sleepers(), admitted);
  clock->advance(10s);
  for (int i = 0; i < 1000 && mgr->pending() > 0; ++i) pump();
  EXPECT_EQ(mgr->pending(), 0u);
  EXPECT_EQ(drops.get(PendingDrop::Deadline), admitted);
  EXPECT_EQ(host->count<ConnectionError>(), admitted);
  for (size_t i = 0; i < clients.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(closed(clients[i]));
  }

  TcpTunnelConnector honest(url);
  auto t = run(honest.connect());
  ASSERT_TRUE(t);
  auto [stream, sink] = (*t)->split();
  ASSERT_TRUE(run(sink->send(ZCPacket::new_with_payload(std::vector<uint8_t>{1, 2, 3}))));
  for (int i = 0; i < 1000 && host->count<ConnectionAccepted>() == 0; ++i) pump();
  EXPECT_EQ(host->count<ConnectionAccepted>(), 1u);
  EXPECT_EQ(waiter->kept.size(), 1u);
  EXPECT_EQ(mgr->pending(), 0u);
}

TEST_F(ManagerFixture, MustSucceedListenerFailsTheStart) {
  make();
  mgr->add_listener([] { return Result<std::unique_ptr<TunnelListener>>(std::make_unique<FlakyListener>(std::make_shared<int>(1))); }, true);
  auto r = run(mgr->run());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "failed to listen on tcp://127.0.0.1:1");
}

// The listener that passed the start's check is the one that runs: built
// again, a datagram listener would bind its port while the first one's
// sockets may still be closing.
TEST_F(ManagerFixture, MustSucceedListenerIsListenedOnce) {
  make();
  auto builds = std::make_shared<int>(0);
  mgr->add_listener([builds] {
    ++*builds;
    return Result<std::unique_ptr<TunnelListener>>(std::make_unique<FlakyListener>(std::make_shared<int>(0)));
  }, true);
  ASSERT_TRUE(run(mgr->run()));
  pump();
  EXPECT_EQ(*builds, 1);
  EXPECT_EQ(host->count<ListenerAdded>(), 1u);
  EXPECT_EQ(host->count<ListenerAddFailed>(), 0u);
}

TEST_F(ManagerFixture, RebuildsAfterAcceptErrorAndGivesUpAfterSixFailedListens) {
  make();
  auto fails = std::make_shared<int>(0);
  mgr->add_listener([fails] { return Result<std::unique_ptr<TunnelListener>>(std::make_unique<FlakyListener>(fails)); },
                    false);
  ASSERT_TRUE(run(mgr->run()));
  pump();
  EXPECT_EQ(host->count<ListenerAdded>(), 1u);
  EXPECT_EQ(host->count<ListenerAcceptFailed>(), 1u);
  clock->advance(1s);
  pump();
  EXPECT_EQ(host->count<ListenerAdded>(), 2u);  // rebuilt after the accept error
  *fails = 100;
  for (int i = 0; i < 10; ++i) {
    clock->advance(1s);
    pump();
  }
  EXPECT_EQ(host->count<ListenerAddFailed>(), 6u);  // six in a row, then given up
  EXPECT_EQ(clock->sleepers(), 0u);
}

}  // namespace
}  // namespace tessarin::tunnel
