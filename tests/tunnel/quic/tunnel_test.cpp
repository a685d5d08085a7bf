#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "test_util.h"
#include "tunnel/quic/quic_tunnel.h"

// g++ 12 misreports Asio's coroutine frame allocator as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tessarin::tunnel::quic {
namespace {

using namespace testing;

constexpr uint32_t kCount = 10000;

asio::awaitable<void> exchange(TunnelPtr a, TunnelPtr b, uint32_t count, bool* ok) {
  auto [a_rx, a_tx] = a->split();
  auto [b_rx, b_tx] = b->split();
  // a -> b and b -> a at the same time.
  auto sender = [](ZCPacketSink* tx, uint32_t count) -> asio::awaitable<bool> {
    for (uint32_t i = 0; i < count; ++i) {
      auto r = co_await tx->feed(numbered_packet(i, 1 + i % 1200));
      if (!r) {
        ADD_FAILURE() << "send " << i << ": " << r.error().to_string();
        co_return false;
      }
    }
    co_return bool(co_await tx->flush());
  };
  auto receiver = [](ZCPacketStream* rx, uint32_t count) -> asio::awaitable<bool> {
    for (uint32_t i = 0; i < count; ++i) {
      auto p = co_await rx->next();
      if (!p || !*p || !is_numbered_packet(**p, i, 1 + i % 1200)) {
        ADD_FAILURE() << "receive " << i << ": " << (!p ? "end" : !*p ? (*p).error().to_string() : "mismatch");
        co_return false;
      }
    }
    co_return true;
  };
  using namespace asio::experimental::awaitable_operators;
  auto [s1, s2, r1, r2] = co_await (sender(a_tx.get(), count) && sender(b_tx.get(), count) &&
                                    receiver(b_rx.get(), count) && receiver(a_rx.get(), count));
  *ok = r1 && r2 && s1 && s2;
}

TEST(QuicEndpointTest, TwoEndpointsExchangeFramedPackets) {
  asio::io_context io;
  auto server = udp_endpoint(io, true);
  auto client = udp_endpoint(io, false);
  auto addr = *server.local_addr();
  auto tunnels = run(io, [&]() -> asio::awaitable<std::pair<TunnelPtr, TunnelPtr>> {
    auto c = client.connect(addr, "localhost");
    EXPECT_TRUE(c.has_value());
    EXPECT_TRUE(co_await c->established());
    auto cs = c->open_bi();
    EXPECT_TRUE(cs.has_value());
    auto ct = make_quic_tunnel(*c, std::move(*cs), {}, 4500, 2000);
    // The peer sees the stream once something is written on it.
    auto [crx, ctx] = ct->split();
    EXPECT_TRUE(co_await ctx->send(numbered_packet(7, 10)));
    auto s = co_await server.accept();
    EXPECT_TRUE(s.has_value());
    EXPECT_TRUE(co_await s->established());
    auto ss = co_await s->accept_bi();
    EXPECT_TRUE(ss.has_value());
    auto st = make_quic_tunnel(*s, std::move(*ss), {}, 2000, 4500);
    auto [srx, stx] = st->split();
    auto first = co_await srx->next();
    EXPECT_TRUE(first && *first && is_numbered_packet(**first, 7, 10));
    co_return std::pair{TunnelPtr(std::make_unique<TunnelWrapper>(std::move(crx), std::move(ctx), std::nullopt)),
                        TunnelPtr(std::make_unique<TunnelWrapper>(std::move(srx), std::move(stx), std::nullopt))};
  }());
  bool ok = false;
  run(io, [&]() -> asio::awaitable<int> {
    co_await exchange(std::move(tunnels.first), std::move(tunnels.second), kCount, &ok);
    co_return 0;
  }());
  EXPECT_TRUE(ok);
}

}  // namespace
}  // namespace tessarin::tunnel::quic
