#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "support/process.h"
#include "test_util.h"
#include "tunnel/quic/plaintext_crypto.h"
#include "tunnel/listener_manager.h"
#include "tunnel/quic/quic_tunnel.h"

// g++ 12 misreports Asio's coroutine frame allocator as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tessarin::tunnel::quic {
namespace {

using namespace testing;
using namespace asio::experimental::awaitable_operators;

// One endpoint per pool, so a listener's port is the only one to leave from.
const QuicFlags kFlags{.multi_thread = false};

Url url(const char* s) { return *Url::parse(s); }

struct Pair {
  TunnelPtr accepted;
  TunnelPtr connected;
};

// The accepting side sees the stream once something arrives on it, so the
// connected side says hello first.
asio::awaitable<Pair> connect_pair(QuicTunnelListener& l, const char* dst) {
  QuicTunnelConnector c(url(dst), kFlags);
  auto b = co_await c.connect();
  EXPECT_TRUE(b.has_value()) << (b ? "" : b.error().to_string());
  if (!b) co_return Pair{};
  auto binfo = (*b)->info();
  auto [brx, btx] = (*b)->split();
  EXPECT_TRUE(co_await btx->send(numbered_packet(99, 3)));
  auto a = co_await l.accept();
  EXPECT_TRUE(a.has_value()) << (a ? "" : a.error().to_string());
  if (!a) co_return Pair{};
  auto ainfo = (*a)->info();
  auto [arx, atx] = (*a)->split();
  auto hello = co_await arx->next();
  EXPECT_TRUE(hello && *hello && is_numbered_packet(**hello, 99, 3));
  co_return Pair{std::make_unique<TunnelWrapper>(std::move(arx), std::move(atx), ainfo),
                 std::make_unique<TunnelWrapper>(std::move(brx), std::move(btx), binfo)};
}

using ListenerTest = PoolsFixture;

TEST_F(ListenerTest, PortZeroIsReplacedAndTunnelCarriesPackets) {
  QuicTunnelListener l(url("quic://127.0.0.1:0"), kFlags);
  ASSERT_TRUE(run(io, l.listen()));
  const auto port = l.local_url().port();
  ASSERT_TRUE(port && *port != 0);
  auto dst = fmt::format("quic://127.0.0.1:{}", *port);
  auto p = run(io, connect_pair(l, dst.c_str()));
  ASSERT_TRUE(p.accepted && p.connected);

  auto ai = *p.accepted->info();
  EXPECT_EQ(ai.tunnel_type, "quic");
  EXPECT_EQ(ai.local_addr, l.local_url());
  EXPECT_EQ(ai.remote_addr, ai.resolved_remote_addr);
  auto ci = *p.connected->info();
  EXPECT_EQ(ci.remote_addr->str(), dst);
  EXPECT_EQ(ci.resolved_remote_addr->str(), dst);
  EXPECT_EQ(ci.local_addr->port(), ai.remote_addr->port());

  auto [arx, atx] = p.accepted->split();
  auto [crx, ctx] = p.connected->split();
  bool ok = run(io, [&]() -> asio::awaitable<bool> {
    auto send = [](ZCPacketSink* tx) -> asio::awaitable<bool> {
      for (uint32_t i = 0; i < 10000; ++i)
        if (!co_await tx->feed(numbered_packet(i, i % 1900))) co_return false;
      co_return bool(co_await tx->flush());
    };
    auto recv = [](ZCPacketStream* rx) -> asio::awaitable<bool> {
      for (uint32_t i = 0; i < 10000; ++i) {
        auto p = co_await rx->next();
        if (!p || !*p || !is_numbered_packet(**p, i, i % 1900)) co_return false;
      }
      co_return true;
    };
    auto [a, b, c, d] = co_await (send(ctx.get()) && send(atx.get()) && recv(arx.get()) && recv(crx.get()));
    co_return a && b && c && d;
  }());
  EXPECT_TRUE(ok);
}

TEST_F(ListenerTest, ConnectorLeavesFromTheListenersPort) {
  // With n = 1 a dual-stack listener fills the dual-stack pool.
  QuicTunnelListener l(url("quic://[::]:0"), kFlags);
  ASSERT_TRUE(run(io, l.listen()));
  auto& pools = *quic_endpoint_pools(io.get_executor(), kFlags);
  ASSERT_TRUE(pools.dual.is_enabled()) << "this host cannot make dual-stack sockets";
  EXPECT_EQ(pools.dual.servers_len(), 1u);
  EXPECT_EQ(pools.dual.client_target(), 0u);
  auto dst = fmt::format("quic://127.0.0.1:{}", *l.local_url().port());
  auto p = run(io, connect_pair(l, dst.c_str()));
  ASSERT_TRUE(p.connected);
  EXPECT_EQ(p.connected->info()->local_addr->port(), l.local_url().port());
  EXPECT_EQ(pools.dual.clients_len(), 0u);
}

TEST_F(ListenerTest, DroppedListenerLeavesThePoolsAndConnectMakesAClientEndpoint) {
  auto& pools = *quic_endpoint_pools(io.get_executor(), kFlags);
  auto l = std::make_unique<QuicTunnelListener>(url("quic://[::]:0"), kFlags);
  ASSERT_TRUE(run(io, l->listen()));
  EXPECT_EQ(pools.dual.servers_len(), 1u);
  l.reset();
  EXPECT_EQ(pools.dual.servers_len(), 0u);

  QuicTunnelListener v4(url("quic://127.0.0.1:0"), kFlags);
  ASSERT_TRUE(run(io, v4.listen()));
  EXPECT_EQ(pools.v4.servers_len(), 1u);
  auto dst = fmt::format("quic://127.0.0.1:{}", *v4.local_url().port());
  auto p = run(io, connect_pair(v4, dst.c_str()));
  ASSERT_TRUE(p.connected);
  // The IPv4 pool is not used for connecting while dual-stack works.
  EXPECT_EQ(pools.dual.clients_len(), 1u);
  EXPECT_NE(p.connected->info()->local_addr->port(), v4.local_url().port());
}

TEST_F(ListenerTest, AcceptOnAClosedEndpointReturnsAnError) {
  QuicTunnelListener l(url("quic://127.0.0.1:0"), kFlags);
  ASSERT_TRUE(run(io, l.listen()));
  l.endpoint()->close();
  auto r = run(io, l.accept());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), TunnelError::Kind::General);
  EXPECT_NE(r.error().to_string().find("accept failed, no incoming"), std::string::npos);
}

// Raw frame of body length `len` straight onto a stream.
asio::awaitable<bool> write_raw_frame(ByteWriteHalf& w, uint32_t len) {
  std::vector<uint8_t> frame(4 + len, 0);
  store_u32_le(frame.data(), len);
  asio::const_buffer b(frame.data(), frame.size());
  size_t off = 0;
  while (off < frame.size()) {
    asio::const_buffer rest(frame.data() + off, frame.size() - off);
    auto n = co_await w.write_some(std::span<const asio::const_buffer>(&rest, 1));
    if (!n) co_return false;
    off += *n;
  }
  (void)b;
  co_return true;
}

TEST_F(ListenerTest, AcceptedTunnelTakesFramesUpTo2000) {
  QuicTunnelListener l(url("quic://127.0.0.1:0"), kFlags);
  ASSERT_TRUE(run(io, l.listen()));
  auto client = udp_endpoint(io, false);
  auto r = run(io, [&]() -> asio::awaitable<std::string> {
    auto c = client.connect(SocketAddr{asio::ip::make_address("127.0.0.1"), *l.local_url().port()}, "localhost");
    co_await c->established();
    auto s = c->open_bi();
    co_await write_raw_frame(*s->send, 2000);
    co_await write_raw_frame(*s->send, 2001);
    auto t = co_await l.accept();
    auto [rx, tx] = (*t)->split();
    auto first = co_await rx->next();
    EXPECT_TRUE(first && *first && (**first).tunnel_payload().size() == 2000);
    auto second = co_await rx->next();
    co_return second && !*second ? (*second).error().to_string() : std::string("no error");
  }());
  EXPECT_EQ(r, "invalid packet. msg: body too long");
}

TEST_F(ListenerTest, ConnectedTunnelTakesFramesUpTo4500) {
  auto server = udp_endpoint(io, true);
  auto r = run(io, [&]() -> asio::awaitable<std::string> {
    QuicTunnelConnector c(url(fmt::format("quic://127.0.0.1:{}", server.local_addr()->port).c_str()), kFlags);
    auto t = co_await c.connect();
    auto [rx, tx] = (*t)->split();
    // The listener side sees the stream once something arrives on it.
    co_await tx->send(numbered_packet(1, 1));
    auto conn = co_await server.accept();
    co_await conn->established();
    auto s = co_await conn->accept_bi();
    co_await write_raw_frame(*s->send, 4500);
    co_await write_raw_frame(*s->send, 4501);
    auto first = co_await rx->next();
    EXPECT_TRUE(first && *first && (**first).tunnel_payload().size() == 4500);
    auto second = co_await rx->next();
    co_return second && !*second ? (*second).error().to_string() : std::string("no error");
  }());
  EXPECT_EQ(r, "invalid packet. msg: body too long");
}

// Corrupts a copy of the next short-header datagram and sends it before
// the original.
class TapTransport final : public DatagramTransport {
 public:
  explicit TapTransport(std::shared_ptr<DatagramTransport> inner) : inner_(std::move(inner)) {}
  std::atomic<bool> corrupt_next{false};
  asio::awaitable<Result<ReceivedDatagram, std::error_code>> recv_from(std::span<uint8_t> buf) override {
    return inner_->recv_from(buf);
  }
  Result<ReceivedDatagram, std::error_code> try_recv_from(std::span<uint8_t> buf) override {
    return inner_->try_recv_from(buf);
  }
  Result<void, std::error_code> try_send_to(const SocketAddr& to, std::span<const uint8_t> data) override {
    if ((data[0] & 0x80) == 0 && corrupt_next.exchange(false)) {
      std::vector<uint8_t> bad(data.begin(), data.end());
      bad[bad.size() - kChecksumSize - 1] ^= 0x5a;
      (void)inner_->try_send_to(to, bad);
    }
    return inner_->try_send_to(to, data);
  }
  Result<SocketAddr, std::error_code> local_addr() const override { return inner_->local_addr(); }
  void close() override { inner_->close(); }
  asio::any_io_executor get_executor() override { return inner_->get_executor(); }

 private:
  std::shared_ptr<DatagramTransport> inner_;
};

TEST_F(ListenerTest, BadChecksumIsRefusedWithoutEndingTheConnection) {
  QuicTunnelListener l(url("quic://127.0.0.1:0"), kFlags);
  ASSERT_TRUE(run(io, l.listen()));
  auto sock = bind_udp_socket(io.get_executor(), SocketAddr{asio::ip::make_address("127.0.0.1"), 0},
                              BindDeviceFromAddr{}, false);
  auto tap = std::make_shared<TapTransport>(std::make_shared<UdpDatagramTransport>(std::move(*sock)));
  auto client = Endpoint::create(tap);
  const uint64_t before = checksum_failures();
  bool ok = run(io, [&]() -> asio::awaitable<bool> {
    auto c = client.connect(SocketAddr{asio::ip::make_address("127.0.0.1"), *l.local_url().port()}, "localhost");
    co_await c->established();
    auto s = c->open_bi();
    auto t = make_quic_tunnel(*c, std::move(*s), {}, 4500, 2000);
    auto [crx, ctx] = t->split();
    co_await ctx->send(numbered_packet(0, 100));
    auto acc = co_await l.accept();
    auto [srx, stx] = (*acc)->split();
    auto p0 = co_await srx->next();
    tap->corrupt_next = true;
    co_await ctx->send(numbered_packet(1, 100));
    auto p1 = co_await srx->next();
    co_await stx->send(numbered_packet(2, 100));
    auto p2 = co_await crx->next();
    co_return p0 && *p0 && is_numbered_packet(**p0, 0, 100) && p1 && *p1 && is_numbered_packet(**p1, 1, 100) &&
        p2 && *p2 && is_numbered_packet(**p2, 2, 100) && !c->is_closed();
  }());
  EXPECT_TRUE(ok);
  EXPECT_FALSE(tap->corrupt_next);
  EXPECT_EQ(checksum_failures(), before + 1);
}

TEST_F(ListenerTest, ClosingOneHalfKeepsTheConnectionUntilTheGuardDrops) {
  QuicTunnelListener l(url("quic://127.0.0.1:0"), kFlags);
  ASSERT_TRUE(run(io, l.listen()));
  auto client = udp_endpoint(io, false);
  auto info = run(io, [&]() -> asio::awaitable<std::optional<CloseInfo>> {
    auto c = client.connect(SocketAddr{asio::ip::make_address("127.0.0.1"), *l.local_url().port()}, "localhost");
    co_await c->established();
    auto s = c->open_bi();
    auto raw = *c;  // kept to watch the connection after the tunnel is gone
    auto t = make_quic_tunnel(std::move(*c), std::move(*s), {}, 4500, 2000);
    auto [crx, ctx] = t->split();
    co_await ctx->send(numbered_packet(0, 10));
    auto acc = co_await l.accept();
    auto [srx, stx] = (*acc)->split();
    co_await srx->next();
    // Sending half gone: its direction ends, the other still works.
    ctx.reset();
    auto end = co_await srx->next();
    EXPECT_FALSE(end.has_value());
    co_await stx->send(numbered_packet(5, 10));
    auto p = co_await crx->next();
    EXPECT_TRUE(p && *p && is_numbered_packet(**p, 5, 10));
    EXPECT_FALSE(raw.is_closed());
    // Last half gone: the guard closes with code 0, "done".
    crx.reset();
    EXPECT_TRUE(raw.is_closed());
    auto after = co_await srx->next();
    EXPECT_TRUE(!after || !*after);
    co_return raw.close_info();
  }());
  ASSERT_TRUE(info.has_value());
  EXPECT_TRUE(info->application);
  EXPECT_EQ(info->code, 0u);
  EXPECT_EQ(info->reason, "done");
}

TEST_F(ListenerTest, TwoProcessesExchangePacketsOverLoopback) {
  // Child: echo every packet back on a fresh runtime.
  test::Process child = test::Process::fork([&](int report) {
    asio::io_context cio;
    QuicTunnelListener l(url("quic://127.0.0.1:0"), kFlags);
    bool ok = run(cio, l.listen()).has_value();
    uint16_t port = ok ? *l.local_url().port() : 0;
    ok = ::write(report, &port, sizeof port) == sizeof port && ok;
    if (ok) {
      ok = run(cio, [&]() -> asio::awaitable<bool> {
        auto t = co_await l.accept();
        if (!t) co_return false;
        auto [rx, tx] = (*t)->split();
        for (uint32_t i = 0; i < 10000; ++i) {
          auto p = co_await rx->next();
          if (!p || !*p) co_return false;
          if (!co_await tx->send(std::move(**p))) co_return false;
        }
        // Wait for the peer to close.
        while (auto p = co_await rx->next()) {
          if (!*p) break;
        }
        co_return true;
      }());
    }
    return ok ? 0 : 1;
  });
  ASSERT_TRUE(child.spawned());
  uint16_t port = 0;
  ASSERT_EQ(::read(child.out(), &port, sizeof port), ssize_t(sizeof port));
  ASSERT_NE(port, 0);
  bool ok = run(io, [&]() -> asio::awaitable<bool> {
    QuicTunnelConnector c(url(fmt::format("quic://127.0.0.1:{}", port).c_str()), kFlags);
    auto t = co_await c.connect();
    if (!t) co_return false;
    auto [rx, tx] = (*t)->split();
    auto send = [&]() -> asio::awaitable<bool> {
      for (uint32_t i = 0; i < 10000; ++i)
        if (!co_await tx->feed(numbered_packet(i, 1 + i % 1500))) co_return false;
      co_return bool(co_await tx->flush());
    };
    auto recv = [&]() -> asio::awaitable<bool> {
      for (uint32_t i = 0; i < 10000; ++i) {
        auto p = co_await rx->next();
        if (!p || !*p || !is_numbered_packet(**p, i, 1 + i % 1500)) co_return false;
      }
      co_return true;
    };
    auto [a, b] = co_await (send() && recv());
    co_return a && b;
  }());
  EXPECT_TRUE(ok);
  EXPECT_EQ(child.wait(test::Process::kNoBound), 0);
}

TEST_F(ListenerTest, IncomingConnectionWithoutAStreamIsDroppedAtItsDeadline) {
  auto clock = std::make_shared<async::FakeClock>();
  QuicTunnelListener l(url("quic://127.0.0.1:0"), kFlags, default_resolvers(), clock);
  ASSERT_TRUE(run(io, l.listen()));
  auto staller = udp_endpoint(io, false);
  auto stalled = staller.connect(SocketAddr{asio::ip::make_address("127.0.0.1"), *l.local_url().port()}, "localhost");
  ASSERT_TRUE(stalled);
  ASSERT_TRUE(run(io, stalled->established()));
  for (int i = 0; i < 100 && clock->sleepers() == 0; ++i) {
    io.restart();
    io.poll();
  }
  ASSERT_EQ(clock->sleepers(), 1u);
  clock->advance(kQuicFirstStreamDeadline);
  for (int i = 0; i < 1000 && !stalled->is_closed(); ++i) {
    io.restart();
    io.poll();
  }
  EXPECT_TRUE(stalled->is_closed());
}

TEST_F(ListenerTest, ListenerManagerBuildsConfiguredQuicListeners) {
  auto l = get_listener_by_url(io.get_executor(), url("quic://127.0.0.1:0"), ListenerParams{.multi_thread = false});
  ASSERT_TRUE(l) << l.error().full_text();
  ASSERT_TRUE(run(io, (*l)->listen()));
  EXPECT_EQ((*l)->local_url().scheme(), "quic");
  EXPECT_NE((*l)->local_url().port(), 0);
  EXPECT_EQ(quic_endpoint_pools(io.get_executor(), kFlags)->v4.servers_len(), 1u);
}

TEST_F(ListenerTest, StalledIncomingConnectionDoesNotDelayTheNext) {
  QuicTunnelListener l(url("quic://127.0.0.1:0"), kFlags);
  ASSERT_TRUE(run(io, l.listen()));
  const auto port = *l.local_url().port();
  // Completes the handshake and never opens a stream.
  auto staller = udp_endpoint(io, false);
  auto stalled = staller.connect(SocketAddr{asio::ip::make_address("127.0.0.1"), port}, "localhost");
  ASSERT_TRUE(stalled);
  ASSERT_TRUE(run(io, stalled->established()));
  auto dst = fmt::format("quic://127.0.0.1:{}", port);
  auto p = run(io, connect_pair(l, dst.c_str()));
  EXPECT_TRUE(p.accepted && p.connected);
  EXPECT_FALSE(stalled->is_closed());
}

// A node that stops and a node that starts in the same process: the second
// must not pick the first one's client endpoint, whose runtime is gone.
TEST(QuicRuntimeTest, ClientEndpointsDoNotOutliveTheirRuntime) {
  for (int round = 0; round < 2; ++round) {
    asio::io_context io;
    {
      QuicTunnelListener l(url("quic://127.0.0.1:0"), kFlags);
      ASSERT_TRUE(run(io, l.listen()));
      auto dst = fmt::format("quic://127.0.0.1:{}", *l.local_url().port());
      auto p = run(io, connect_pair(l, dst.c_str()));
      ASSERT_TRUE(p.accepted && p.connected) << "round " << round;
      EXPECT_EQ(quic_endpoint_pools(io.get_executor(), kFlags)->dual.clients_len(), 1u);
    }
    // Let the dropped listener's cancelled tasks unwind before the runtime
    // goes; the pool's client endpoint stays behind with it.
    test::drain(io);
  }
}

}  // namespace
}  // namespace tessarin::tunnel::quic
