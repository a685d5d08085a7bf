// Helpers for the QUIC tests: one io_context per test, packets with a known
// payload, and loopback endpoints.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "tunnel/packet/packet.h"
#include "tunnel/quic/pools.h"
#include "tunnel/packet/bytes.h"
#include "tunnel/socket_setup.h"
#include "support/co_run.h"

namespace tessarin::tunnel::quic::testing {

namespace asio = boost::asio;

// Runs `aw` on `io` to completion.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> aw) {
  return test::run_until_done(io, std::move(aw));
}

inline ZCPacket numbered_packet(uint32_t i, size_t len) {
  std::vector<uint8_t> payload(len);
  for (size_t k = 0; k < len; ++k) payload[k] = uint8_t(i * 31 + k);
  auto p = ZCPacket::new_with_payload(payload);
  p.mut_peer_manager_header()->set_from_peer_id(i);
  return p;
}

inline bool is_numbered_packet(const ZCPacket& p, uint32_t i, size_t len) {
  auto pl = p.payload();
  if (pl.size() != len) return false;
  for (size_t k = 0; k < len; ++k)
    if (pl[k] != uint8_t(i * 31 + k)) return false;
  auto h = p.try_peer_manager_header();
  return h && h->from_peer_id() == i;
}

inline Endpoint udp_endpoint(asio::io_context& io, bool server) {
  auto ep = create_quic_endpoint(io.get_executor(), SocketAddr{asio::ip::make_address("127.0.0.1"), 0}, false);
  EXPECT_TRUE(ep.has_value());
  ep->set_server_enabled(server);
  return *ep;
}

// Drops pooled endpoints before the test's io_context goes.
struct PoolsFixture : ::testing::Test {
  asio::io_context io;
  ~PoolsFixture() override {
    clear_quic_endpoint_pools();
    io.restart();
    io.poll();
  }
};

}  // namespace tessarin::tunnel::quic::testing
