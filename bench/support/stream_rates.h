// What the stream-tunnel benchmarks share: pushing framed packets one way
// through a tunnel pair, and the baselines measured in the same run (the TCP
// tunnel, and the same frames over a plain TCP socket pair).
#pragma once

#include <chrono>
#include <cstdlib>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "tunnel/tcp.h"

namespace tessarin::bench {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using asio::awaitable;
using Clock = std::chrono::steady_clock;
using tunnel::PacketType;
using tunnel::ZCPacket;

inline constexpr size_t kPayload = 1400;
inline constexpr size_t kFrame = 4 + 16 + kPayload;  // frame length, peer header, payload

struct Rate {
  double seconds = 0;
  size_t packets = 0;
  double pps() const { return packets / seconds; }
  double bps() const { return packets * double(kFrame) / seconds; }
};

inline Rate rate_since(Clock::time_point start, size_t packets) {
  return Rate{std::chrono::duration<double>(Clock::now() - start).count(), packets};
}

// Sends `packets` from `tx` and waits until `rx` has them all.
inline awaitable<Rate> pump(tunnel::ZCPacketSink& tx, tunnel::ZCPacketStream& rx, size_t packets) {
  std::vector<uint8_t> payload(kPayload, 0x42);
  auto start = Clock::now();
  auto send = [&]() -> awaitable<void> {
    for (size_t i = 0; i < packets; ++i) {
      auto p = ZCPacket::new_with_payload(payload);
      p.fill_peer_manager_hdr(1, 2, PacketType::Data);
      if (!co_await tx.feed(std::move(p))) std::abort();
    }
    if (!co_await tx.flush()) std::abort();
  };
  auto recv = [&]() -> awaitable<void> {
    for (size_t i = 0; i < packets; ++i) {
      auto item = co_await rx.next();
      if (!item || !*item) std::abort();
    }
  };
  co_await (send() && recv());
  co_return rate_since(start, packets);
}

inline awaitable<Rate> run_tcp_tunnel(size_t packets) {
  tunnel::TcpTunnelListener listener(*Url::parse("tcp://127.0.0.1:0"));
  if (!co_await listener.listen()) std::abort();
  tunnel::TcpTunnelConnector connector(listener.local_url());
  auto [c, s] = co_await (connector.connect() && listener.accept());
  if (!c || !s) std::abort();
  auto [cs, ck] = (*c)->split();
  auto [ss, sk] = (*s)->split();
  co_return co_await pump(*ck, *ss, packets);
}

// The same frames over a plain TCP socket pair, batched 64 per gathered write.
inline awaitable<Rate> run_raw_tcp(size_t packets) {
  using asio::ip::tcp;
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
    for (size_t i = 0; i < packets; i += 64) {
      bufs.resize(std::min<size_t>(64, packets - i));
      co_await asio::async_write(a, bufs, asio::use_awaitable);
    }
  };
  auto recv = [&]() -> awaitable<void> {
    std::vector<uint8_t> buf(4000);
    size_t total = 0;
    while (total < packets * kFrame) total += co_await b.async_read_some(asio::buffer(buf), asio::use_awaitable);
  };
  co_await (send() && recv());
  co_return rate_since(start, packets);
}

}  // namespace tessarin::bench
