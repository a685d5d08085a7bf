// Independent flows into one UDP listener, on a runtime of several threads:
// each flow is its own connection, moving 1400-byte payloads in bursts the
// way tunnel traffic flows. Compares in each round, on the same threads:
//   one flow, the listener on one socket (the baseline);
//   N flows, the listener on one socket (one receive loop for all);
//   N flows, the listener on N sockets sharing the port (a loop per socket).
// The kernel spreads flows over the sockets by address, so two flows can
// share a socket in a round. Prints each round and the medians.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "support/drive.h"
#include "tunnel/udp_tunnel.h"

namespace asio = boost::asio;
using namespace tessarin;
using namespace tessarin::tunnel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kPayload = 1400;
constexpr size_t kBurst = 16;  // every flow's burst fits one socket's receive buffer
constexpr size_t kPacketsPerFlow = 100000;
constexpr size_t kFlows = 4;
constexpr size_t kThreads = 4;
constexpr int kRounds = 5;

using tessarin::bench::drive;

asio::awaitable<bool> move_flow(ZCPacketSink& sink, ZCPacketStream& stream) {
  std::vector<uint8_t> payload(kPayload, 2);
  for (size_t i = 0; i < kPacketsPerFlow; i += kBurst) {
    for (size_t k = 0; k < kBurst; ++k) {
      auto p = ZCPacket::new_with_payload(payload);
      p.fill_peer_manager_hdr(1, 2, PacketType::Data);
      if (!co_await sink.feed(std::move(p))) co_return false;
    }
    if (!co_await sink.flush()) co_return false;
    for (size_t k = 0; k < kBurst; ++k) {
      auto got = co_await stream.next();
      if (!got || !*got) co_return false;
    }
  }
  co_return true;
}

// Payload bytes per second over all flows.
double flows_rate(size_t flows, size_t sockets) {
  asio::io_context io;
  UdpListenerOptions options;
  options.receive_sockets = sockets;
  auto listener = std::make_unique<UdpTunnelListener>(io.get_executor(), *Url::parse("udp://127.0.0.1:0"), options);
  if (!drive(io, listener->listen())) std::abort();
  struct Flow {  // both halves of both ends live as long as the flow
    std::unique_ptr<ZCPacketStream> c_stream, stream;
    std::unique_ptr<ZCPacketSink> sink, s_sink;
  };
  std::vector<Flow> all(flows);
  for (auto& f : all) {
    UdpTunnelConnector connector(io.get_executor(), listener->local_url());
    auto dialled = drive(io, connector.connect());
    auto accepted = drive(io, listener->accept());
    if (!dialled || !accepted) std::abort();
    std::tie(f.c_stream, f.sink) = (*dialled)->split();
    std::tie(f.stream, f.s_sink) = (*accepted)->split();
  }
  std::vector<std::future<bool>> done;
  auto start = Clock::now();
  for (auto& f : all) done.push_back(asio::co_spawn(io, move_flow(*f.sink, *f.stream), asio::use_future));
  std::vector<std::thread> threads;
  for (size_t t = 0; t < kThreads; ++t) threads.emplace_back([&io] { io.run(); });
  bool ok = true;
  for (auto& d : done) ok = d.get() && ok;
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  io.stop();
  for (auto& t : threads) t.join();
  if (!ok) std::abort();
  all.clear();
  listener.reset();
  io.restart();
  io.poll();
  return flows * kPacketsPerFlow * double(kPayload) / seconds;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  std::vector<double> one, shared, spread, r_shared, r_spread;
  std::printf("%zu-byte payloads, bursts of %zu, %zu per flow, %zu threads, loopback\n", kPayload, kBurst,
              kPacketsPerFlow, kThreads);
  std::printf("round  1 flow MB/s  %zu flows 1 socket MB/s  %zu flows %zu sockets MB/s   1 socket/1 flow  %zu sockets/1 flow\n",
              kFlows, kFlows, kFlows, kFlows);
  for (int r = 0; r < kRounds; ++r) {
    one.push_back(flows_rate(1, 1));
    shared.push_back(flows_rate(kFlows, 1));
    spread.push_back(flows_rate(kFlows, kFlows));
    r_shared.push_back(shared.back() / one.back());
    r_spread.push_back(spread.back() / one.back());
    std::printf("%5d  %11.1f  %21.1f  %22.1f   %15.2f  %17.2f\n", r + 1, one.back() / 1e6, shared.back() / 1e6,
                spread.back() / 1e6, r_shared.back(), r_spread.back());
  }
  std::printf("median %11.1f  %21.1f  %22.1f   %15.2f  %17.2f\n", median(one) / 1e6, median(shared) / 1e6,
              median(spread) / 1e6, median(r_shared), median(r_spread));
}
