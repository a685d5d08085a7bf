// UDP tunnel against a raw UDP socket pair over loopback, and the packet
// ring, in one run. Each iteration moves one 1200-byte payload end to end.
#include <benchmark/benchmark.h>

#include <boost/asio.hpp>

#include "tunnel/ring.h"
#include "support/drive.h"
#include "tunnel/udp_tunnel.h"

namespace asio = boost::asio;
using asio::ip::udp;
using namespace tessarin;
using namespace tessarin::tunnel;

namespace {

constexpr size_t kPayload = 1200;

using tessarin::bench::drive;

void BM_RawUdpSocket(benchmark::State& state) {
  asio::io_context io;
  udp::socket a(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  udp::socket b(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::vector<uint8_t> out(kPayload + 24, 1), in(2048);
  for (auto _ : state) {
    a.send_to(asio::buffer(out), b.local_endpoint());
    benchmark::DoNotOptimize(b.receive(asio::buffer(in)));
  }
  state.SetBytesProcessed(state.iterations() * kPayload);
}

void BM_UdpTunnel(benchmark::State& state) {
  asio::io_context io;
  UdpTunnelListener listener(io.get_executor(), *Url::parse("udp://127.0.0.1:0"));
  if (!drive(io, listener.listen())) return state.SkipWithError("listen failed");
  UdpTunnelConnector connector(io.get_executor(), listener.local_url());
  auto dialled = drive(io, connector.connect());
  auto accepted = drive(io, listener.accept());
  if (!dialled || !accepted) return state.SkipWithError("connect failed");
  auto [c_stream, c_sink] = (*dialled)->split();
  auto [s_stream, s_sink] = (*accepted)->split();
  std::vector<uint8_t> payload(kPayload, 2);
  for (auto _ : state) {
    auto ok = drive(io, [&]() -> asio::awaitable<bool> {
      auto sent = co_await c_sink->send(ZCPacket::new_with_payload(payload));
      if (!sent) co_return false;
      auto got = co_await s_stream->next();
      co_return got && *got;
    }());
    if (!ok) return state.SkipWithError("transfer failed");
  }
  state.SetBytesProcessed(state.iterations() * kPayload);
}

void BM_PacketRing(benchmark::State& state) {
  asio::io_context io;
  auto ring = RingTunnel::create();
  RingSink sink(ring);
  RingStream stream(ring);
  std::vector<uint8_t> payload(kPayload, 3);
  const size_t batch = 64;
  for (auto _ : state) {
    drive(io, [&]() -> asio::awaitable<void> {
      for (size_t i = 0; i < batch; ++i) {
        (void)co_await sink.ready();
        (void)sink.start_send(ZCPacket::new_with_payload(payload));
      }
      for (size_t i = 0; i < batch; ++i) benchmark::DoNotOptimize(co_await stream.next());
    }());
  }
  state.SetItemsProcessed(state.iterations() * batch);
}

}  // namespace

BENCHMARK(BM_RawUdpSocket);
BENCHMARK(BM_UdpTunnel);
BENCHMARK(BM_PacketRing);
