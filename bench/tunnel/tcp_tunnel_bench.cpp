// Pushes 1400-byte packets through a TCP tunnel pair on loopback and, in the
// same run, the same bytes through a plain TCP socket pair; prints both rates
// and their ratio.
#include <cstdio>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "support/stream_rates.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

using namespace tessarin::bench;

constexpr size_t kPackets = 400000;

int main() {
  asio::io_context io;
  Rate tunnel, raw;
  asio::co_spawn(io, [&]() -> awaitable<void> {
    raw = co_await run_raw_tcp(kPackets);
    tunnel = co_await run_tcp_tunnel(kPackets);
  }, asio::detached);
  io.run();
  std::printf("packet size %zu (frame %zu), %zu packets\n", kPayload, kFrame, kPackets);
  std::printf("raw tcp:    %10.0f packets/s %8.1f MB/s\n", raw.pps(), raw.bps() / 1e6);
  std::printf("tcp tunnel: %10.0f packets/s %8.1f MB/s\n", tunnel.pps(), tunnel.bps() / 1e6);
  std::printf("ratio tunnel/raw bytes/s: %.2f\n", tunnel.bps() / raw.bps());
}
