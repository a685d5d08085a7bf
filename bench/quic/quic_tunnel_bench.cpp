// Pushes 1400-byte packets one way through a QUIC tunnel and a TCP tunnel on
// loopback and, in the same run, the same frames through a plain TCP socket
// pair; prints the three rates and the ratios to the raw socket.
#include <chrono>
#include <cstdio>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "tunnel/quic/quic_tunnel.h"
#include "tunnel/tcp.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

using namespace tessarin::tunnel;
using namespace boost::asio::experimental::awaitable_operators;
namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr size_t kPayload = 1400;
constexpr size_t kFrame = 4 + 16 + kPayload;
constexpr size_t kPackets = 200000;

struct Rate {
  double seconds = 0;
  double pps() const { return kPackets / seconds; }
  double bps() const { return kPackets * double(kFrame) / seconds; }
};

// Sends kPackets from `tx` and waits until `rx` has them all.
awaitable<Rate> pump(ZCPacketSink& tx, ZCPacketStream& rx) {
  std::vector<uint8_t> payload(kPayload, 0x42);
  auto start = Clock::now();
  auto send = [&]() -> awaitable<void> {
    for (size_t i = 0; i < kPackets; ++i) {
      auto p = ZCPacket::new_with_payload(payload);
      p.fill_peer_manager_hdr(1, 2, PacketType::Data);
      if (!co_await tx.feed(std::move(p))) std::abort();
    }
    if (!co_await tx.flush()) std::abort();
  };
  auto recv = [&]() -> awaitable<void> {
    for (size_t i = 0; i < kPackets; ++i) {
      auto item = co_await rx.next();
      if (!item || !*item) std::abort();
    }
  };
  co_await (send() && recv());
  co_return Rate{std::chrono::duration<double>(Clock::now() - start).count()};
}

awaitable<Rate> run_quic() {
  const tessarin::tunnel::quic::QuicFlags flags{.multi_thread = false};
  QuicTunnelListener listener(*tessarin::Url::parse("quic://127.0.0.1:0"), flags);
  if (!co_await listener.listen()) std::abort();
  QuicTunnelConnector connector(listener.local_url(), flags);
  auto c = co_await connector.connect();
  if (!c) std::abort();
  auto [cs, ck] = (*c)->split();
  // The accepting side sees the stream with its first bytes.
  auto hello = ZCPacket::new_with_payload(std::vector<uint8_t>(1));
  if (!co_await ck->send(std::move(hello))) std::abort();
  auto s = co_await listener.accept();
  if (!s) std::abort();
  auto [ss, sk] = (*s)->split();
  (void)co_await ss->next();
  auto r = co_await pump(*ck, *ss);
  tessarin::tunnel::quic::clear_quic_endpoint_pools();
  co_return r;
}

awaitable<Rate> run_tcp() {
  TcpTunnelListener listener(*tessarin::Url::parse("tcp://127.0.0.1:0"));
  if (!co_await listener.listen()) std::abort();
  TcpTunnelConnector connector(listener.local_url());
  auto [c, s] = co_await (connector.connect() && listener.accept());
  auto [cs, ck] = (*c)->split();
  auto [ss, sk] = (*s)->split();
  co_return co_await pump(*ck, *ss);
}

// The same frames, batched 64 per gathered write.
awaitable<Rate> run_raw() {
  auto exec = co_await asio::this_coro::executor;
  tcp::acceptor acc(exec, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket a(exec), b(exec);
  co_await (a.async_connect(acc.local_endpoint(), asio::use_awaitable) && acc.async_accept(b, asio::use_awaitable));
  a.set_option(tcp::no_delay(true));
  std::vector<uint8_t> frame(kFrame, 0x42);
  auto start = Clock::now();
  auto send = [&]() -> awaitable<void> {
    std::vector<asio::const_buffer> bufs(64, asio::buffer(frame));
    for (size_t i = 0; i < kPackets; i += 64) {
      bufs.resize(std::min<size_t>(64, kPackets - i));
      co_await asio::async_write(a, bufs, asio::use_awaitable);
    }
  };
  auto recv = [&]() -> awaitable<void> {
    std::vector<uint8_t> buf(4000);
    size_t total = 0;
    while (total < kPackets * kFrame) total += co_await b.async_read_some(asio::buffer(buf), asio::use_awaitable);
  };
  co_await (send() && recv());
  co_return Rate{std::chrono::duration<double>(Clock::now() - start).count()};
}

int main() {
  asio::io_context io;
  Rate raw, tcp_t, quic_t;
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        raw = co_await run_raw();
        tcp_t = co_await run_tcp();
        quic_t = co_await run_quic();
      },
      asio::detached);
  io.run();
  std::printf("packet size %zu (frame %zu), %zu packets, one direction, one thread\n", kPayload, kFrame, kPackets);
  std::printf("raw tcp:     %10.0f packets/s %8.1f MB/s\n", raw.pps(), raw.bps() / 1e6);
  std::printf("tcp tunnel:  %10.0f packets/s %8.1f MB/s  (%.2f of raw)\n", tcp_t.pps(), tcp_t.bps() / 1e6,
              tcp_t.bps() / raw.bps());
  std::printf("quic tunnel: %10.0f packets/s %8.1f MB/s  (%.2f of raw)\n", quic_t.pps(), quic_t.bps() / 1e6,
              quic_t.bps() / raw.bps());
}
