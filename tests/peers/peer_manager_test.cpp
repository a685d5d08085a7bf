// Two nodes connect over in-process ring tunnels through their peer
// managers: the peer maps, the events, the preferred connection, the
// connection limit, closing, and concurrent first connections.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "crypto/base64.h"
#include "crypto/primitives.h"
#include "peers/manager/peer_manager.h"
#include "support/co_run.h"
#include "tunnel/ring_tunnel.h"

namespace tessarin::peers {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;

std::string secure_mode_toml() {
  crypto::Key32 pub;
  const auto priv = crypto::x25519_generate(pub);
  return "[secure_mode]\nenabled = true\nlocal_private_key = \"" + crypto::base64_encode(priv.span()) +
         "\"\nlocal_public_key = \"" + crypto::base64_encode(pub) + "\"\n";
}

// Drops everything sent through it while `on` is set.
class BlackholeSink final : public tunnel::ZCPacketSink {
 public:
  BlackholeSink(tunnel::SinkPtr inner, std::shared_ptr<std::atomic<bool>> on)
      : inner_(std::move(inner)), on_(std::move(on)) {}
  asio::awaitable<tunnel::TunnelResult<void>> ready() override { return inner_->ready(); }
  tunnel::TunnelResult<void> start_send(tunnel::ZCPacket packet) override {
    if (on_->load()) return {};
    return inner_->start_send(std::move(packet));
  }
  asio::awaitable<tunnel::TunnelResult<void>> flush() override { return inner_->flush(); }
  asio::awaitable<tunnel::TunnelResult<void>> close() override { return inner_->close(); }

 private:
  tunnel::SinkPtr inner_;
  std::shared_ptr<std::atomic<bool>> on_;
};

tunnel::TunnelPtr with_blackhole(tunnel::TunnelPtr t, std::shared_ptr<std::atomic<bool>> on) {
  auto info = t->info();
  auto [stream, sink] = t->split();
  return std::make_unique<tunnel::TunnelWrapper>(std::move(stream),
                                                 std::make_unique<BlackholeSink>(std::move(sink), std::move(on)), info);
}

struct Node {
  std::shared_ptr<node::GlobalCtx> ctx;
  PacketRecvChan chan = std::make_shared<PacketInbox>(64);
  std::shared_ptr<PeerManager> pm;
  std::optional<node::EventBusReceiver> events;

  Node(asio::io_context& io, std::shared_ptr<async::Clock> clock, uint32_t id, bool noise) {
    std::string toml = "network_identity = { network_name = \"net\", network_secret = \"sec\" }\n";
    if (noise) toml += secure_mode_toml();
    auto loader = config::TomlConfigLoader::from_str(toml);
    if (!loader) ADD_FAILURE() << loader.error().full_text();
    node::GlobalCtx::Services s;
    s.clock = clock;
    ctx = node::GlobalCtx::create(io.get_executor(), std::move(*loader), s);
    events.emplace(ctx->subscribe());
    pm = std::make_shared<PeerManager>(PeerManagerParams{
        .deps = {.ex = io.get_executor(), .ctx = ctx, .sessions = std::make_shared<PeerSessionStore>(clock)},
        .my_peer_id = id,
        .packet_recv_chan = chan});
  }
  // Debug texts of the events issued since the last call.
  std::vector<std::string> take_events() {
    std::vector<std::string> out;
    while (auto e = events->try_recv()) {
      const auto text = node::debug_text(*e);
      out.push_back(text.substr(0, text.find('(')));
    }
    return out;
  }
};

struct Pair {
  asio::io_context io;
  std::shared_ptr<async::FakeClock> clock = std::make_shared<async::FakeClock>();
  Node a;
  Node b;
  explicit Pair(bool noise) : a(io, clock, 10, noise), b(io, clock, 20, noise) {}
  ~Pair() {
    a.pm.reset();
    b.pm.reset();
    test::drain(io);
    a.ctx->stop();
    b.ctx->stop();
    test::drain(io);
  }

  // a dials b; both results.
  std::pair<CoreResult<std::pair<uint32_t, ConnId>>, CoreResult<void>> connect(
      std::shared_ptr<std::atomic<bool>> blackhole_b = nullptr) {
    auto [ta, tb] = tunnel::create_ring_tunnel_pair();
    if (blackhole_b) tb = with_blackhole(std::move(tb), blackhole_b);
    std::optional<CoreResult<void>> server;
    test::start(io, [&, tb = std::move(tb)]() mutable -> asio::awaitable<void> {
      server = co_await b.pm->add_tunnel_as_server(std::move(tb), true);
    });
    auto client = test::run_until_done(io, a.pm->add_client_tunnel(std::move(ta), std::nullopt, true));
    while (!server) io.run_one();
    test::drain(io);
    return {std::move(client), std::move(*server)};
  }
};

TEST(PeerManager, TwoNodesConnectAndExchangePackets) {
  for (bool noise : {false, true}) {
    SCOPED_TRACE(noise ? "noise" : "legacy");
    Pair p(noise);
    auto [client, server] = p.connect();
    ASSERT_TRUE(client) << client.error().to_string();
    ASSERT_TRUE(server) << server.error().to_string();
    EXPECT_EQ(client->first, 20u);
    EXPECT_EQ(p.a.pm->peer_map().list_peers(), std::vector<uint32_t>{20});
    EXPECT_EQ(p.b.pm->peer_map().list_peers(), std::vector<uint32_t>{10});
    EXPECT_EQ(p.a.take_events(), (std::vector<std::string>{"PeerConnAdded", "PeerAdded"}));
    EXPECT_EQ(p.b.take_events(), (std::vector<std::string>{"PeerConnAdded", "PeerAdded"}));

    const uint8_t body[] = {1, 2, 3, 4, 5};
    auto pkt = tunnel::ZCPacket::new_with_payload(body);
    pkt.fill_peer_manager_hdr(10, 20, tunnel::PacketType::Data);
    auto sent = test::run_until_done(p.io, p.a.pm->peer_map().send_msg_directly(std::move(pkt), 20));
    ASSERT_TRUE(sent) << sent.error().to_string();
    auto got = test::run_until_done(p.io, p.b.chan->recv());
    ASSERT_TRUE(got);
    const auto payload = got->payload();
    EXPECT_EQ(std::vector<uint8_t>(payload.begin(), payload.end()), std::vector<uint8_t>(std::begin(body), std::end(body)));

    auto none = test::run_until_done(p.io, p.a.pm->peer_map().send_msg_directly(tunnel::ZCPacket::new_with_payload(body), 99));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().value(), "peer map sengmsg directly no connected dst_peer_id: 99");
  }
}

TEST(PeerManager, SendsUseTheLowestLatencyConnection) {
  Pair p(false);
  ASSERT_TRUE(p.connect().first);
  ASSERT_TRUE(p.connect().first);
  auto peer = p.a.pm->peer_map().get_peer_by_id(20);
  ASSERT_TRUE(peer);
  auto first = peer->preferred_conn();
  ASSERT_TRUE(first);
  // Make the other connection the faster one; the preference moves once the
  // 5 s reset has forgotten it.
  first->pinger_handles().latency->record(900);
  p.clock->advance(5s);
  test::drain(p.io);
  EXPECT_EQ(peer->default_conn_id(), ConnId{});
  auto chosen = peer->preferred_conn();
  EXPECT_NE(chosen->get_conn_id(), first->get_conn_id());
  const auto before = chosen->throughput()->tx_packets();
  auto pkt = tunnel::ZCPacket::new_with_payload(std::vector<uint8_t>{9});
  pkt.fill_peer_manager_hdr(10, 20, tunnel::PacketType::Data);
  ASSERT_TRUE(test::run_until_done(p.io, peer->send_msg(std::move(pkt))));
  test::drain(p.io);
  EXPECT_EQ(chosen->throughput()->tx_packets(), before + 1);
}

// The preference is forgotten on the peer's own 5 s beat, counted from its
// first connection, also when the choice only comes later.
TEST(PeerManager, ThePreferenceResetsOnThePeersBeat) {
  struct Case {
    std::chrono::seconds second_conn_at, beat;
  };
  for (const Case c : {Case{0s, 5s}, Case{7s, 10s}, Case{10s, 15s}}) {
    SCOPED_TRACE(c.second_conn_at.count());
    Pair p(false);
    const auto start = p.clock->now();
    ASSERT_TRUE(p.connect().first);
    auto peer = p.a.pm->peer_map().get_peer_by_id(20);
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->preferred_conn());
    p.clock->advance_to(start + c.second_conn_at);
    test::drain(p.io);
    EXPECT_NE(peer->default_conn_id(), ConnId{});  // one connection: nothing to forget
    ASSERT_TRUE(p.connect().first);
    ASSERT_TRUE(peer->preferred_conn());
    p.clock->advance_to(start + c.beat - 1s);
    test::drain(p.io);
    EXPECT_NE(peer->default_conn_id(), ConnId{});
    p.clock->advance_to(start + c.beat);
    test::drain(p.io);
    EXPECT_EQ(peer->default_conn_id(), ConnId{});
  }
}

TEST(PeerManager, ServerRefusesMoreThanThreeOpenConnectionsPerPeer) {
  Pair p(false);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(p.connect().second);
  auto [client, server] = p.connect();
  ASSERT_FALSE(server);
  EXPECT_EQ(server.error().to_string(), "anyhow error: too many direct conns, cur: 3, max: 3");
  EXPECT_EQ(p.b.pm->peer_map().open_conn_count(10), 3u);
}

TEST(PeerManager, AClosedConnectionIsRemovedAndTheEmptyPeerCleanedUp) {
  Pair p(false);
  ASSERT_TRUE(p.connect().first);
  p.a.take_events();
  auto peer = p.a.pm->peer_map().get_peer_by_id(20);
  ASSERT_TRUE(peer);
  peer->preferred_conn()->signal_closed();  // what the pinger does when pings keep failing
  test::drain(p.io);
  EXPECT_TRUE(peer->empty());
  EXPECT_EQ(p.a.take_events(), std::vector<std::string>{"PeerConnRemoved"});
  p.a.pm->peer_map().clean_peer_without_conn();
  EXPECT_FALSE(p.a.pm->peer_map().has_peer(20));
  EXPECT_TRUE(p.a.pm->peer_map().has_peer(10));  // its own id
  EXPECT_EQ(p.a.take_events(), std::vector<std::string>{"PeerRemoved"});
  // The peer can come back.
  ASSERT_TRUE(p.connect().first);
  EXPECT_TRUE(p.a.pm->peer_map().has_peer(20));
}

// Whoever hears of a close (the PeerConnRemoved event, say) finds the
// dialled URL dead already and can redial at once.
TEST(PeerManager, ADialledUrlIsDeadFromTheCloseOn) {
  Pair p(false);
  ASSERT_TRUE(p.connect().first);
  auto conn = p.a.pm->peer_map().get_peer_by_id(20)->preferred_conn();
  const auto info = conn->get_conn_info();
  ASSERT_TRUE(info.tunnel && info.tunnel->remote_addr);
  const Url url = *info.tunnel->remote_addr;
  EXPECT_TRUE(p.a.pm->peer_map().is_client_url_alive(url));
  conn->signal_closed();
  EXPECT_FALSE(p.a.pm->peer_map().is_client_url_alive(url));  // before any task has run
  test::drain(p.io);
  EXPECT_FALSE(p.a.pm->peer_map().is_client_url_alive(url));
}

// The connection events carry the connection's record, the one the peer
// listing reports, not just an address.
TEST(PeerManager, ConnectionEventsCarryTheConnectionRecord) {
  Pair p(true);
  ASSERT_TRUE(p.connect().first);
  auto peer = p.a.pm->peer_map().get_peer_by_id(20);
  ASSERT_TRUE(peer);
  const auto listed = peer->list_peer_conns();
  ASSERT_EQ(listed.size(), 1u);
  peer->preferred_conn()->signal_closed();
  test::drain(p.io);

  std::vector<pb::api::instance::PeerConnInfo> added, removed;
  while (auto e = p.a.events->try_recv()) {
    if (auto* ev = std::get_if<node::event::PeerConnAdded>(&*e)) {
      auto* info = ev->info.get_if<pb::api::instance::PeerConnInfo>();
      ASSERT_TRUE(info) << ev->info.debug_text();
      added.push_back(*info);
    } else if (auto* ev = std::get_if<node::event::PeerConnRemoved>(&*e)) {
      auto* info = ev->info.get_if<pb::api::instance::PeerConnInfo>();
      ASSERT_TRUE(info) << ev->info.debug_text();
      removed.push_back(*info);
    }
  }
  ASSERT_EQ(added.size(), 1u);
  ASSERT_EQ(removed.size(), 1u);
  for (const auto& info : {added[0], removed[0]}) {
    EXPECT_EQ(info.conn_id, listed[0].conn_id);
    EXPECT_EQ(info.my_peer_id, 10u);
    EXPECT_EQ(info.peer_id, 20u);
    EXPECT_EQ(info.network_name, "net");
    EXPECT_TRUE(info.is_client);
    EXPECT_EQ(info.noise_remote_static_pubkey.size(), 32u);
    EXPECT_EQ(info.secure_auth_level, int(pb::peer_rpc::SecureAuthLevel::NetworkSecretConfirmed));
    ASSERT_TRUE(info.tunnel);
    EXPECT_EQ(info.tunnel->tunnel_type, listed[0].tunnel->tunnel_type);
  }
  EXPECT_FALSE(added[0].is_closed);
  EXPECT_TRUE(removed[0].is_closed);
}

TEST(PeerManager, BlackholedPeerIsClosedByItsPinger) {
  Pair p(true);
  auto blackhole = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(p.connect(blackhole).first);
  auto peer = p.a.pm->peer_map().get_peer_by_id(20);
  ASSERT_TRUE(peer);
  for (int i = 0; i < 100; ++i) {  // healthy for 10 s: pings answered
    p.clock->advance(100ms);
    test::drain(p.io);
  }
  EXPECT_FALSE(peer->empty());
  EXPECT_GT(peer->preferred_conn()->pinger_handles().latency->count(), 0u);
  p.a.take_events();

  blackhole->store(true);
  int steps = 0;
  while (!peer->empty() && steps++ < 600) {
    p.clock->advance(100ms);
    test::drain(p.io);
  }
  EXPECT_TRUE(peer->empty());
  EXPECT_EQ(p.a.take_events(), std::vector<std::string>{"PeerConnRemoved"});
}

TEST(PeerManager, ConcurrentFirstConnectionsShareOnePeer) {
  Pair p(false);
  auto [t1a, t1b] = tunnel::create_ring_tunnel_pair();
  auto [t2a, t2b] = tunnel::create_ring_tunnel_pair();
  int done = 0;
  auto serve = [&](tunnel::TunnelPtr t) {
    test::start(p.io, [&, t = std::move(t)]() mutable -> asio::awaitable<void> {
      EXPECT_TRUE(co_await p.b.pm->add_tunnel_as_server(std::move(t), true));
      ++done;
    });
  };
  auto dial = [&](tunnel::TunnelPtr t) {
    test::start(p.io, [&, t = std::move(t)]() mutable -> asio::awaitable<void> {
      EXPECT_TRUE(co_await p.a.pm->add_client_tunnel(std::move(t), std::nullopt, true));
      ++done;
    });
  };
  serve(std::move(t1b));
  serve(std::move(t2b));
  dial(std::move(t1a));
  dial(std::move(t2a));
  while (done < 4) p.io.run_one();
  test::drain(p.io);
  for (Node* n : {&p.a, &p.b}) {
    const auto ev = n->take_events();
    EXPECT_EQ(std::count(ev.begin(), ev.end(), "PeerAdded"), 1);
    EXPECT_EQ(std::count(ev.begin(), ev.end(), "PeerConnAdded"), 2);
  }
  EXPECT_EQ(p.a.pm->peer_map().open_conn_count(20), 2u);
  EXPECT_EQ(p.b.pm->peer_map().open_conn_count(10), 2u);
}

}  // namespace
}  // namespace tessarin::peers
