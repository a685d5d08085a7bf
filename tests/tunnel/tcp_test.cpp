#include "tunnel/tcp.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <random>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>

#include "support/co_run.h"
#include "tunnel/socket_setup.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tessarin::tunnel {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using asio::awaitable;
using asio::ip::tcp;
using test::co_run;

Url url(const std::string& s) { return *Url::parse(s); }

// Payload of packet `seq` of one side: size and bytes both derive from a seed.
std::vector<uint8_t> payload_for(uint32_t side, uint32_t seq) {
  std::mt19937 rng(side * 1000003u + seq);
  std::vector<uint8_t> p(rng() % (kTcpMaxFrameBody - 16 + 1));
  for (auto& b : p) b = uint8_t(rng());
  return p;
}

awaitable<int> pump(ZCPacketSink& sink, ZCPacketStream& stream, uint32_t me, uint32_t peer, uint32_t count) {
  auto sender = [&]() -> awaitable<bool> {
    for (uint32_t i = 0; i < count; ++i) {
      auto p = ZCPacket::new_with_payload(payload_for(me, i));
      p.fill_peer_manager_hdr(me, i, PacketType::Data);
      if (!co_await sink.feed(std::move(p))) co_return false;
      if (i % 17 == 0 && !co_await sink.flush()) co_return false;
    }
    co_return bool(co_await sink.flush());
  };
  auto receiver = [&]() -> awaitable<bool> {
    for (uint32_t i = 0; i < count; ++i) {
      auto item = co_await stream.next();
      if (!item || !*item) co_return false;
      auto& p = **item;
      auto h = p.try_peer_manager_header();
      if (!h || h->from_peer_id() != peer || h->to_peer_id() != i) co_return false;
      auto want = payload_for(peer, i);
      if (!std::equal(want.begin(), want.end(), p.payload().begin(), p.payload().end())) co_return false;
    }
    co_return true;
  };
  auto [sent, received] = co_await (sender() && receiver());
  EXPECT_TRUE(sent);
  EXPECT_TRUE(received);
  co_return 0;
}

TEST(TcpTunnel, TenThousandPacketsEachWayIntactAndInOrder) {
  co_run([]() -> awaitable<int> {
    TcpTunnelListener listener(url("tcp://127.0.0.1:0"));
    EXPECT_TRUE(co_await listener.listen());
    EXPECT_NE(listener.local_url().port().value_or(0), 0);
    TcpTunnelConnector connector(listener.local_url());
    auto [client, server] = co_await (connector.connect() && listener.accept());
    EXPECT_TRUE(client && server);
    auto [cs, ck] = (*client)->split();
    auto [ss, sk] = (*server)->split();

    auto ci = *(*client)->info();
    auto si = *(*server)->info();
    EXPECT_EQ(ci.tunnel_type, "tcp");
    EXPECT_EQ(ci.remote_addr, listener.local_url());
    EXPECT_EQ(ci.resolved_remote_addr, listener.local_url());
    EXPECT_EQ(si.local_addr, listener.local_url());
    EXPECT_EQ(si.remote_addr, ci.local_addr);

    co_await (pump(*ck, *cs, 1, 2, 10000) && pump(*sk, *ss, 2, 1, 10000));
    // Closing one side ends the other side's stream.
    EXPECT_TRUE(co_await ck->close());
    EXPECT_FALSE(co_await ss->next());
    co_return 0;
  }());
}

// Bytes from a raw socket towards a listener; returns what the tunnel's
// stream yielded: packet count, first error text, and whether it ended.
struct Seen {
  int packets = 0;
  std::optional<std::string> error;
  bool ended = false;
};

awaitable<Seen> feed_raw(TcpTunnelListener& listener, std::vector<uint8_t> bytes) {
  tcp::socket raw(co_await asio::this_coro::executor);
  auto port = *listener.local_url().port();
  auto accepted = co_await (raw.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable) &&
                            listener.accept());
  auto [stream, sink] = (*accepted)->split();
  co_await asio::async_write(raw, asio::buffer(bytes), asio::use_awaitable);
  raw.close();
  Seen seen;
  for (;;) {
    auto item = co_await stream->next();
    if (!item) {
      seen.ended = true;
      break;
    }
    if (*item) {
      ++seen.packets;
    } else if (!seen.error) {
      seen.error = item->error().to_string();
    }
  }
  co_return seen;
}

std::vector<uint8_t> raw_frame(uint32_t len, size_t body_bytes) {
  std::vector<uint8_t> f(4 + body_bytes, 0);
  store_u32_le(f.data(), len);
  return f;
}

TEST(TcpTunnel, BadPeerEndsOnlyItsTunnel) {
  co_run([]() -> awaitable<int> {
    TcpTunnelListener listener(url("tcp://127.0.0.1:0"));
    EXPECT_TRUE(co_await listener.listen());
    // A healthy tunnel on the same listener, open across the bad peers.
    TcpTunnelConnector connector(listener.local_url());
    auto [client, server] = co_await (connector.connect() && listener.accept());
    auto [cs, ck] = (*client)->split();
    auto [ss, sk] = (*server)->split();

    auto good_then_long = raw_frame(16, 16);
    auto bad = raw_frame(1 << 30, 8);
    good_then_long.insert(good_then_long.end(), bad.begin(), bad.end());
    auto seen = co_await feed_raw(listener, good_then_long);
    EXPECT_EQ(seen.packets, 1);
    EXPECT_EQ(seen.error, "invalid packet. msg: body too long");
    EXPECT_TRUE(seen.ended);

    seen = co_await feed_raw(listener, raw_frame(3, 3));
    EXPECT_EQ(seen.error, "invalid packet. msg: body too short");

    auto partial = raw_frame(100, 40);  // closes mid-frame
    seen = co_await feed_raw(listener, partial);
    EXPECT_EQ(seen.packets, 0);
    EXPECT_EQ(seen.error, std::nullopt);
    EXPECT_TRUE(seen.ended);

    co_await (pump(*ck, *cs, 1, 2, 10) && pump(*sk, *ss, 2, 1, 10));
    co_return 0;
  }());
}

// A stream whose socket always holds more reads it without a wait, yet
// other work on its thread still gets turns between its reads. 2 MB wait
// in the sender's buffer before the first read; each read takes 64 KB.
TEST(TcpTunnel, ABusyStreamLeavesOtherWorkTurns) {
  const int skipped = co_run([]() -> awaitable<int> {
    TcpTunnelListener listener(url("tcp://127.0.0.1:0"));
    EXPECT_TRUE(co_await listener.listen());
    tcp::socket raw(co_await asio::this_coro::executor);
    raw.open(tcp::v4());
    grow_datagram_buffers(raw.native_handle(), 4 << 20);
    auto port = *listener.local_url().port();
    auto accepted = co_await (raw.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable) &&
                              listener.accept());
    auto [stream, sink] = (*accepted)->split();
    raw.non_blocking(true);
    const auto frame = raw_frame(kTcpMaxFrameBody, kTcpMaxFrameBody);
    size_t frames = 0;
    boost::system::error_code ec;
    while (frames * frame.size() < (2u << 20)) {
      if (asio::write(raw, asio::buffer(frame), ec) != frame.size()) break;
      ++frames;
    }
    if (frames * frame.size() < (1u << 20)) co_return 1;  // buffer limits leave no room for the test
    size_t turns = 0;
    bool reading = true;
    auto ticker = [&]() -> awaitable<void> {
      while (reading) {
        auto ex = co_await asio::this_coro::executor;
        co_await asio::post(ex, asio::use_awaitable);
        ++turns;
      }
    };
    auto reader = [&]() -> awaitable<void> {
      for (size_t n = 0; n < frames; ++n) {
        auto item = co_await stream->next();
        EXPECT_TRUE(item && *item);
        if (!item || !*item) break;
      }
      reading = false;
    };
    co_await (ticker() && reader());
    // One turn per read at most; none at all when a full socket never yields.
    EXPECT_GE(turns, 2u);
    co_return 0;
  }());
  if (skipped) GTEST_SKIP() << "the socket buffers hold less than 1 MB here";
}

TEST(TcpTunnel, SecondListenerOnSamePortFails) {
  co_run([]() -> awaitable<int> {
    TcpTunnelListener a(url("tcp://127.0.0.1:0"));
    EXPECT_TRUE(co_await a.listen());
    TcpTunnelListener b(a.local_url());
    auto r = co_await b.listen();
    EXPECT_EQ(r ? "listening" : r.error().to_string().substr(0, 10), "io error: ");
    co_return 0;
  }());
}

TEST(TcpTunnel, ListenerComesBackWhileConnectionsLinger) {
  co_run([]() -> awaitable<int> {
    Url bound = url("tcp://127.0.0.1:0");
    {
      TcpTunnelListener a(bound);
      EXPECT_TRUE(co_await a.listen());
      bound = a.local_url();
      TcpTunnelConnector c(bound);
      auto [client, server] = co_await (c.connect() && a.accept());
      // The server side closes first, leaving its end in TIME_WAIT.
      auto [ss, sk] = (*server)->split();
      EXPECT_TRUE(co_await sk->close());
    }
    TcpTunnelListener again(bound);
    EXPECT_TRUE(co_await again.listen());
    co_return 0;
  }());
}

int unicast_if(int fd) {
  int v = -1;
  socklen_t len = sizeof v;
  ::getsockopt(fd, IPPROTO_IP, IP_UNICAST_IF, &v, &len);
  return v;
}

TEST(TcpTunnel, SpecificAddressPinsToItsInterface) {
  co_run([]() -> awaitable<int> {
    TcpTunnelListener lo(url("tcp://127.0.0.1:0"));
    EXPECT_TRUE(co_await lo.listen());
    EXPECT_EQ(unicast_if(lo.native_handle()), int(htonl(if_nametoindex("lo"))));
    TcpTunnelListener any(url("tcp://0.0.0.0:0"));
    EXPECT_TRUE(co_await any.listen());
    EXPECT_EQ(unicast_if(any.native_handle()), 0);
    co_return 0;
  }());
}

TEST(TcpTunnel, UnbindableIpv6IsAnError) {
  co_run([]() -> awaitable<int> {
    TcpTunnelListener l(url("tcp://[2001:db8::77]:0"));
    auto r = co_await l.listen();
    EXPECT_FALSE(r);
    co_return 0;
  }());
}

TEST(TcpTunnel, ConnectorBindAddrs) {
  co_run([]() -> awaitable<int> {
    TcpTunnelListener listener(url("tcp://127.0.0.1:0"));
    EXPECT_TRUE(co_await listener.listen());
    const auto bad = *SocketAddr::parse("192.0.2.200:0");  // not on this machine

    TcpTunnelConnector one_good(listener.local_url());
    one_good.set_bind_addrs({bad, *SocketAddr::parse("127.0.0.1:0")});
    auto [client, server] = co_await (one_good.connect() && listener.accept());
    EXPECT_TRUE(client && server);

    TcpTunnelConnector none(listener.local_url());
    none.set_bind_addrs({bad});
    auto r = co_await none.connect();
    EXPECT_EQ(r ? "connected" : r.error().to_string(), "shutdown");
    co_return 0;
  }());
}

class CountingResolver : public HostResolver {
 public:
  asio::awaitable<Result<std::vector<asio::ip::address>>> lookup(std::string, uint16_t) override {
    ++calls;
    co_return make_error("not expected");
  }
  int calls = 0;
};

TEST(TcpTunnel, ResolvedAddrSkipsDnsAndKeepsTheWrittenUrl) {
  co_run([]() -> awaitable<int> {
    TcpTunnelListener listener(url("tcp://127.0.0.1:0"));
    EXPECT_TRUE(co_await listener.listen());
    auto resolver = std::make_shared<CountingResolver>();
    TcpTunnelConnector c(url("tcp://relay.test:11010"), ResolverSet{true, resolver, resolver});
    c.set_resolved_addr(*SocketAddr::parse("127.0.0.1:" + std::to_string(*listener.local_url().port())));
    auto [client, server] = co_await (c.connect() && listener.accept());
    EXPECT_TRUE(client);
    EXPECT_EQ(resolver->calls, 0);
    if (client) {
      auto info = *(*client)->info();
      EXPECT_EQ(info.remote_addr->str(), "tcp://relay.test:11010");
      EXPECT_EQ(info.resolved_remote_addr, listener.local_url());
    }
    co_return 0;
  }());
}

TEST(TcpTunnel, SecondSplitIsFatal) {
  EXPECT_DEATH(
      co_run([]() -> awaitable<int> {
        TcpTunnelListener listener(url("tcp://127.0.0.1:0"));
        (void)co_await listener.listen();
        TcpTunnelConnector c(listener.local_url());
        auto [client, server] = co_await (c.connect() && listener.accept());
        (void)(*client)->split();
        (void)(*client)->split();
        co_return 0;
      }()),
      "split twice");
}

TEST(TcpTunnel, DefaultConnCounterReportsNothing) {
  TcpTunnelListener l(url("tcp://127.0.0.1:0"));
  EXPECT_EQ(l.get_conn_counter()->get(), std::nullopt);
  EXPECT_EQ(l.get_conn_counter()->debug_string(), "FakeTunnelConnCounter");
}

}  // namespace
}  // namespace tessarin::tunnel
