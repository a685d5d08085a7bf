#include "tunnel/ring_tunnel.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include "support/co_run.h"

namespace tessarin::tunnel {
namespace {

namespace asio = boost::asio;

using test::run_all;

// Sends one packet from `a` and reads it on `b`.
asio::awaitable<bool> crosses(ZCPacketSink& a, ZCPacketStream& b, uint8_t marker) {
  std::array<uint8_t, 1> payload{marker};
  auto sent = co_await a.send(ZCPacket::new_with_payload(payload));
  if (!sent) co_return false;
  auto got = co_await b.next();
  co_return got && *got && (*got)->payload().size() == 1 && (*got)->payload()[0] == marker;
}

Url url(std::string_view text) { return *Url::parse(text); }

TEST(RingTunnel, PairCarriesBothWays) {
  asio::io_context io;
  auto [a, b] = create_ring_tunnel_pair();
  EXPECT_EQ(a->info()->local_addr, b->info()->remote_addr);
  EXPECT_EQ(a->info()->tunnel_type, "ring");
  auto [a_stream, a_sink] = a->split();
  auto [b_stream, b_sink] = b->split();
  EXPECT_TRUE(run_all(io, crosses(*a_sink, *b_stream, 1)));
  EXPECT_TRUE(run_all(io, crosses(*b_sink, *a_stream, 2)));
  a_sink.reset();
  EXPECT_FALSE(run_all(io, b_stream->next()));  // A's sink gone: B's stream ends
}

TEST(RingTunnel, ConnectsByUrlToListener) {
  asio::io_context io;
  auto id = new_ring_id();
  auto listen_url = url("ring://" + ring_id_text(id));
  RingTunnelListener listener(listen_url);
  ASSERT_TRUE(run_all(io, listener.listen()));
  auto accepted = asio::co_spawn(io, listener.accept(), asio::use_future);
  RingTunnelConnector connector(listen_url);
  auto dialled = run_all(io, connector.connect());
  ASSERT_TRUE(dialled);
  auto server = accepted.get();
  ASSERT_TRUE(server);
  EXPECT_EQ((*server)->info()->remote_addr->str(), "ring://" + ring_id_text(id));
  EXPECT_EQ((*dialled)->info()->local_addr, (*server)->info()->remote_addr);
  auto [c_stream, c_sink] = (*dialled)->split();
  auto [s_stream, s_sink] = (*server)->split();
  EXPECT_TRUE(run_all(io, crosses(*c_sink, *s_stream, 3)));
  EXPECT_TRUE(run_all(io, crosses(*s_sink, *c_stream, 4)));
}

TEST(RingTunnel, BadUrlsAndUnknownIdsAreErrors) {
  asio::io_context io;
  struct Case {
    const char* url;
    TunnelError::Kind listen;
    TunnelError::Kind connect;
  };
  const Case cases[] = {
      {"ring://not-a-uuid", TunnelError::Kind::InvalidAddr, TunnelError::Kind::InvalidAddr},
      {"ring://1f0d3a1e-8a41-4d3c-9c1e-2b7e0c5d9a11", TunnelError::Kind::InvalidAddr /*unused*/,
       TunnelError::Kind::InternalError},
  };
  {
    RingTunnelListener bad(url(cases[0].url));
    auto r = run_all(io, bad.listen());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), cases[0].listen);
  }
  for (const auto& c : cases) {
    RingTunnelConnector connector(url(c.url));
    auto r = run_all(io, connector.connect());
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error().kind(), c.connect) << c.url;
  }
}

TEST(RingTunnel, DroppedListenerUnregisters) {
  asio::io_context io;
  auto listen_url = url("ring://" + ring_id_text(new_ring_id()));
  {
    RingTunnelListener listener(listen_url);
    ASSERT_TRUE(run_all(io, listener.listen()));
    RingTunnelConnector connector(listen_url);
    ASSERT_TRUE(run_all(io, connector.connect()));  // queued, never accepted
  }
  RingTunnelConnector connector(listen_url);
  auto r = run_all(io, connector.connect());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), TunnelError::Kind::InternalError);
}

}  // namespace
}  // namespace tessarin::tunnel
