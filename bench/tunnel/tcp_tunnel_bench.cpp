// Pushes 1400-byte packets through a TCP tunnel pair on loopback and, in the
// same run, the same bytes through a plain TCP socket pair; prints both rates
// and their ratio.
#include <chrono>
#include <cstdio>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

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
constexpr size_t kPackets = 400000;

struct Rate {
  double seconds;
  double pps() const { return kPackets / seconds; }
  double bps() const { return kPackets * double(kFrame) / seconds; }
};

awaitable<Rate> run_tunnel() {
  TcpTunnelListener listener(*tessarin::Url::parse("tcp://127.0.0.1:0"));
  (void)co_await listener.listen();
  TcpTunnelConnector connector(listener.local_url());
  auto [c, s] = co_await (connector.connect() && listener.accept());
  auto [cs, ck] = (*c)->split();
  auto [ss, sk] = (*s)->split();
  std::vector<uint8_t> payload(kPayload, 0x42);
  auto start = Clock::now();
  auto send = [&]() -> awaitable<void> {
    for (size_t i = 0; i < kPackets; ++i) {
      auto p = ZCPacket::new_with_payload(payload);
      p.fill_peer_manager_hdr(1, 2, PacketType::Data);
      (void)co_await ck->feed(std::move(p));
    }
    (void)co_await ck->flush();
  };
  auto recv = [&]() -> awaitable<void> {
    for (size_t i = 0; i < kPackets; ++i) {
      auto item = co_await ss->next();
      if (!item || !*item) std::abort();
    }
  };
  co_await (send() && recv());
  co_return Rate{std::chrono::duration<double>(Clock::now() - start).count()};
}

// The same frames, batched 64 per gathered write, read in the same chunks.
awaitable<Rate> run_raw() {
  auto exec = co_await asio::this_coro::executor;
  tcp::acceptor acc(exec, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket a(exec), b(exec);
  co_await (a.async_connect(acc.local_endpoint(), asio::use_awaitable) && acc.async_accept(b, asio::use_awaitable));
  a.set_option(tcp::no_delay(true));
  b.set_option(tcp::no_delay(true));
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
    std::vector<uint8_t> buf(2 * 2000);
    size_t total = 0;
    while (total < kPackets * kFrame) total += co_await b.async_read_some(asio::buffer(buf), asio::use_awaitable);
  };
  co_await (send() && recv());
  co_return Rate{std::chrono::duration<double>(Clock::now() - start).count()};
}

int main() {
  asio::io_context io;
  Rate tunnel{}, raw{};
  asio::co_spawn(io, [&]() -> awaitable<void> {
    raw = co_await run_raw();
    tunnel = co_await run_tunnel();
  }, asio::detached);
  io.run();
  std::printf("packet size %zu (frame %zu), %zu packets\n", kPayload, kFrame, kPackets);
  std::printf("raw tcp:    %10.0f packets/s %8.1f MB/s\n", raw.pps(), raw.bps() / 1e6);
  std::printf("tcp tunnel: %10.0f packets/s %8.1f MB/s\n", tunnel.pps(), tunnel.bps() / 1e6);
  std::printf("ratio tunnel/raw bytes/s: %.2f\n", tunnel.bps() / raw.bps());
}
