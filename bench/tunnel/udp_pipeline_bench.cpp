// Moves 1400-byte payloads one way over loopback, pipelined in bursts the
// way tunnel traffic flows, and compares in each round:
//   raw UDP, one datagram per send and per receive call (the naive socket);
//   raw UDP batched with sendmmsg/recvmmsg;
//   the UDP tunnel with its offloads, and with sendmmsg/recvmmsg only.
// One thread; the raw baselines make no system call beyond their sends and
// receives. Prints each round's ratios and the medians over all rounds.
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "support/drive.h"
#include "tunnel/udp_tunnel.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace asio = boost::asio;
using asio::ip::udp;
using namespace tessarin;
using namespace tessarin::tunnel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kPayload = 1400;
constexpr size_t kDatagram = kPayload + 8 + 16;  // what the tunnel puts on the wire
constexpr size_t kBurst = 32;                    // fits a loopback receive buffer
constexpr size_t kPackets = 200000;
constexpr int kRounds = 5;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

struct RawPair {
  asio::io_context io;
  udp::socket a{io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  udp::socket b{io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  RawPair() { a.connect(b.local_endpoint()); }
};

// Bytes of payload per second.
double raw_single() {
  RawPair s;
  std::vector<uint8_t> out(kDatagram, 1), in(2048);
  auto start = Clock::now();
  for (size_t i = 0; i < kPackets; i += kBurst) {
    for (size_t k = 0; k < kBurst; ++k) {
      if (::send(s.a.native_handle(), out.data(), out.size(), 0) < 0) std::abort();
    }
    for (size_t k = 0; k < kBurst; ++k) {
      if (::recv(s.b.native_handle(), in.data(), in.size(), 0) < 0) std::abort();
    }
  }
  return kPackets * double(kPayload) / seconds_since(start);
}

double raw_batched() {
  RawPair s;
  std::vector<uint8_t> out(kDatagram, 1), in(kBurst * 2048);
  std::vector<iovec> out_iov(kBurst, iovec{out.data(), out.size()}), in_iov(kBurst);
  std::vector<mmsghdr> out_msgs(kBurst), in_msgs(kBurst);
  for (size_t k = 0; k < kBurst; ++k) {
    out_msgs[k].msg_hdr.msg_iov = &out_iov[k];
    out_msgs[k].msg_hdr.msg_iovlen = 1;
    in_iov[k] = {in.data() + k * 2048, 2048};
    in_msgs[k].msg_hdr.msg_iov = &in_iov[k];
    in_msgs[k].msg_hdr.msg_iovlen = 1;
  }
  auto start = Clock::now();
  for (size_t i = 0; i < kPackets; i += kBurst) {
    for (size_t sent = 0; sent < kBurst;) {
      int n = ::sendmmsg(s.a.native_handle(), out_msgs.data() + sent, unsigned(kBurst - sent), 0);
      if (n <= 0) std::abort();
      sent += size_t(n);
    }
    for (size_t got = 0; got < kBurst;) {
      int n = ::recvmmsg(s.b.native_handle(), in_msgs.data(), unsigned(kBurst - got), MSG_WAITFORONE, nullptr);
      if (n <= 0) std::abort();
      got += size_t(n);
    }
  }
  return kPackets * double(kPayload) / seconds_since(start);
}

using tessarin::bench::drive;

double udp_tunnel(UdpOffloads offloads) {
  asio::io_context io;
  UdpListenerOptions options;
  options.offloads = offloads;
  UdpTunnelListener listener(io.get_executor(), *Url::parse("udp://127.0.0.1:0"), options);
  if (!drive(io, listener.listen())) std::abort();
  UdpTunnelConnector connector(io.get_executor(), listener.local_url());
  connector.set_offloads(offloads);
  auto dialled = drive(io, connector.connect());
  auto accepted = drive(io, listener.accept());
  if (!dialled || !accepted) std::abort();
  auto [c_stream, c_sink] = (*dialled)->split();
  auto [s_stream, s_sink] = (*accepted)->split();
  std::vector<uint8_t> payload(kPayload, 2);
  auto start = Clock::now();
  bool ok = drive(io, [&]() -> asio::awaitable<bool> {
    for (size_t i = 0; i < kPackets; i += kBurst) {
      for (size_t k = 0; k < kBurst; ++k) {
        auto p = ZCPacket::new_with_payload(payload);
        p.fill_peer_manager_hdr(1, 2, PacketType::Data);
        if (!co_await c_sink->feed(std::move(p))) co_return false;
      }
      if (!co_await c_sink->flush()) co_return false;
      for (size_t k = 0; k < kBurst; ++k) {
        auto got = co_await s_stream->next();
        if (!got || !*got) co_return false;
      }
    }
    co_return true;
  }());
  double rate = kPackets * double(kPayload) / seconds_since(start);
  if (!ok) std::abort();
  c_sink.reset();
  s_sink.reset();
  return rate;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  std::vector<double> single, batched, offloaded, mmsg, r_off, r_mmsg, r_batched;
  std::printf("%zu-byte payloads, bursts of %zu, %zu per run, one thread, loopback\n", kPayload, kBurst, kPackets);
  std::printf("round  raw/call MB/s  raw mmsg MB/s  tunnel MB/s  tunnel(mmsg) MB/s   tunnel/raw  (mmsg)/raw  rawmmsg/raw\n");
  for (int r = 0; r < kRounds; ++r) {
    single.push_back(raw_single());
    batched.push_back(raw_batched());
    offloaded.push_back(udp_tunnel({}));
    mmsg.push_back(udp_tunnel({.gso = false, .gro = false, .mmsg = true}));
    r_off.push_back(offloaded.back() / single.back());
    r_mmsg.push_back(mmsg.back() / single.back());
    r_batched.push_back(batched.back() / single.back());
    std::printf("%5d  %13.1f  %13.1f  %11.1f  %17.1f   %10.2f  %10.2f  %11.2f\n", r + 1, single.back() / 1e6,
                batched.back() / 1e6, offloaded.back() / 1e6, mmsg.back() / 1e6, r_off.back(), r_mmsg.back(),
                r_batched.back());
  }
  std::printf("median %13.1f  %13.1f  %11.1f  %17.1f   %10.2f  %10.2f  %11.2f\n", median(single) / 1e6,
              median(batched) / 1e6, median(offloaded) / 1e6, median(mmsg) / 1e6, median(r_off), median(r_mmsg),
              median(r_batched));
}
