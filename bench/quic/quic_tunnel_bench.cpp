// Pushes 1400-byte packets one way through a QUIC tunnel and a TCP tunnel on
// loopback and, in the same run, the same frames through a plain TCP socket
// pair; prints the three rates and the ratios to the raw socket.
#include <cstdio>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "support/stream_rates.h"
#include "tunnel/quic/quic_tunnel.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

using namespace tessarin::bench;
using namespace tessarin::tunnel;

constexpr size_t kPackets = 200000;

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
  auto r = co_await pump(*ck, *ss, kPackets);
  tessarin::tunnel::quic::clear_quic_endpoint_pools();
  co_return r;
}

int main() {
  asio::io_context io;
  Rate raw, tcp_t, quic_t;
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        raw = co_await run_raw_tcp(kPackets);
        tcp_t = co_await run_tcp_tunnel(kPackets);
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
