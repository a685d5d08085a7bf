// The QUIC proxy's socket made of peer packets: two endpoints over an
// in-memory peer-packet link carry a stream both ways; datagrams that name
// another peer than their connection's are refused; the receivers take only
// their role's packet type; the sender maps ports to packet types.
#include "gateway/quic_socket.h"

#include <gtest/gtest.h>

#include "gateway/quic_link.h"
#include "support/co_run.h"

namespace tessarin::gateway {
namespace {

using namespace quic_test;

// B's side: the first connection's first stream, answered reversed.
asio::awaitable<void> echo_reversed(Endpoint ep) {
  auto conn = co_await ep.accept();
  if (!conn) co_return;
  if (auto up = co_await conn->established(); !up) co_return;
  auto s = co_await conn->accept_bi();
  if (!s) co_return;
  auto got = co_await read_all(*s->recv);
  std::string back(got.rbegin(), got.rend());
  co_await write_all(*s->send, back);
  // Hold the connection until A has read everything and closes it.
  (void)co_await read_all(*s->recv);
  co_await conn->accept_bi();
}

// A's side: one stream to B at its QuicSrc address; what came back.
asio::awaitable<std::string> exchange(Endpoint ep, std::string msg) {
  auto conn = ep.connect(quic_peer_addr(kB, kQuicSrcPort), "");
  if (!conn) co_return "no connection";
  if (auto up = co_await conn->established(); !up) co_return "no handshake";
  auto s = conn->open_bi();
  if (!s) co_return "no stream";
  const bool wrote = co_await write_all(*s->send, msg);
  if (!wrote) co_return "write failed";
  auto back = co_await read_all(*s->recv);
  conn->close(0, "done");
  co_return back;
}

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char('a' + (i * 7) % 26);
  return s;
}

TEST(QuicPeerSocket, TwoEndpointsCarryAStreamOverPeerPackets) {
  asio::io_context io;
  PeerLink link(io);
  auto& a = link.add(kA, false);
  auto& b = link.add(kB, true);
  link.tasks.spawn(echo_reversed(b.endpoint), "echo");
  // Larger than one datagram and than the initial windows' first flight.
  const auto msg = pattern(300'000);
  const auto back = test::run_until_done(io, exchange(a.endpoint, msg));
  EXPECT_EQ(back, std::string(msg.rbegin(), msg.rend()));
  EXPECT_EQ(a.passed + b.passed, 0u);
  EXPECT_EQ(b.endpoint.foreign_datagrams(), 0u);
  EXPECT_EQ(a.socket->drops().bad_address.load() + b.socket->drops().bad_address.load(), 0u);
}

TEST(QuicPeerSocket, DatagramsFromAnotherPeerThanTheConnectionsAreRefused) {
  asio::io_context io;
  PeerLink link(io);
  auto& a = link.add(kA, false);
  auto& b = link.add(kB, true);
  auto& c = link.add(kC, false);
  link.mirror_as = kC;
  link.tasks.spawn(echo_reversed(b.endpoint), "echo");
  const auto msg = pattern(20'000);
  const auto back = test::run_until_done(io, exchange(a.endpoint, msg));
  EXPECT_EQ(back, std::string(msg.rbegin(), msg.rend()));
  // Every copy named C but belonged to A's connection: none reached it, so
  // B never answered C (no path probe, no migration toward C).
  EXPECT_GT(b.endpoint.foreign_datagrams(), 0u);
  EXPECT_EQ(c.received, 0u);
}

TEST(QuicPacketReceiver, EachRoleTakesOnlyItsPacketTypeAndNamesTheSendersPort) {
  struct Case {
    PacketType type;
    QuicProxyRole role;
    bool taken;
    uint16_t port;
  };
  const Case cases[] = {
      {PacketType::QuicDst, QuicProxyRole::Src, true, kQuicSrcPort},
      {PacketType::QuicSrc, QuicProxyRole::Dst, true, kQuicDstPort},
      {PacketType::QuicSrc, QuicProxyRole::Src, false, 0},
      {PacketType::QuicDst, QuicProxyRole::Dst, false, 0},
      {PacketType::Data, QuicProxyRole::Src, false, 0},
      {PacketType::KcpSrc, QuicProxyRole::Dst, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.type) * 10 + int(c.role));
    asio::io_context io;
    QuicPeerSocket socket(io.get_executor(), kB);
    QuicPacketReceiver receiver(socket.incoming(), socket.drops_handle(), c.role);
    const std::vector<uint8_t> body{1, 2, 3, 4, 5};
    auto p = ZCPacket::new_with_payload(body);
    p.fill_peer_manager_hdr(kA, kB, c.type);
    auto back = test::run_until_done(io, receiver.try_process_packet_from_peer(std::move(p)));
    EXPECT_EQ(!back.has_value(), c.taken);
    std::vector<uint8_t> buf(64);
    auto got = socket.try_recv_from(buf);
    ASSERT_EQ(got.has_value(), c.taken);
    if (!c.taken) continue;
    EXPECT_EQ(got->from, quic_peer_addr(kA, c.port));
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + long(got->len)), body);
  }
}

TEST(QuicPeerSocket, FullIncomingQueueDropsAndAShortBufferSkipsOnlyThatDatagram) {
  asio::io_context io;
  QuicPeerSocket socket(io.get_executor(), kB);
  QuicPacketReceiver receiver(socket.incoming(), socket.drops_handle(), QuicProxyRole::Dst);
  auto offer = [&](size_t len) {
    auto p = ZCPacket::new_with_payload(std::vector<uint8_t>(len, uint8_t(len)));
    p.fill_peer_manager_hdr(kA, kB, PacketType::QuicSrc);
    return test::run_until_done(io, receiver.try_process_packet_from_peer(std::move(p))).has_value();
  };
  EXPECT_FALSE(offer(1200));
  for (size_t i = 1; i < kQuicChannelCapacity; ++i) EXPECT_FALSE(offer(10));
  EXPECT_EQ(socket.drops().incoming_full.load(), 0u);
  EXPECT_FALSE(offer(10));  // consumed, though dropped
  EXPECT_EQ(socket.drops().incoming_full.load(), 1u);

  std::vector<uint8_t> buf(1000);
  auto got = socket.try_recv_from(buf);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->len, 10u);  // the 1200-byte one did not fit and is gone
  EXPECT_EQ(socket.drops().too_small.load(), 1u);
  EXPECT_EQ(buf[0], 10);
}

TEST(QuicPeerSocket, SenderMapsPortsToPacketTypesAndDropsOtherAddresses) {
  asio::io_context io;
  QuicPeerSocket socket(io.get_executor(), kA);
  const std::vector<uint8_t> d{9, 9, 9};
  auto v6 = socket.try_send_to({asio::ip::make_address("::1"), kQuicSrcPort}, d);
  ASSERT_FALSE(v6);
  EXPECT_EQ(v6.error(), std::errc::connection_refused);
  ASSERT_TRUE(socket.try_send_to(quic_peer_addr(1, kQuicSrcPort), d));
  ASSERT_TRUE(socket.try_send_to(quic_peer_addr(kB, kQuicDstPort), d));
  ASSERT_TRUE(socket.try_send_to(quic_peer_addr(kB, 18), d));
  socket.close();
  EXPECT_EQ(socket.try_send_to(quic_peer_addr(kB, kQuicSrcPort), d).error(), std::errc::broken_pipe);

  struct Out {
    uint32_t to, from;
    uint8_t type;
    std::vector<uint8_t> payload;
  };
  std::vector<Out> out;
  test::run_until_done(io, run_quic_packet_sender(socket.outgoing(), socket.drops_handle(), kA,
                                                  [&](ZCPacket p, uint32_t to) -> asio::awaitable<peers::CoreResult<void>> {
                                                    const auto h = *p.try_peer_manager_header();
                                                    const auto pl = p.payload();
                                                    out.push_back({to, h.from_peer_id(), h.packet_type(),
                                                                   {pl.begin(), pl.end()}});
                                                    co_return peers::CoreResult<void>{};
                                                  }));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].to, 1u);  // peer id 1 is 0.0.0.1
  EXPECT_EQ(out[0].type, uint8_t(PacketType::QuicSrc));
  EXPECT_EQ(out[1].to, kB);
  EXPECT_EQ(out[1].type, uint8_t(PacketType::QuicDst));
  for (const auto& o : out) {
    EXPECT_EQ(o.from, kA);
    EXPECT_EQ(o.payload, d);
  }
  EXPECT_EQ(socket.drops().bad_address.load(), 1u);
  EXPECT_EQ(quic_peer_addr(1, 16).to_string(), "0.0.0.1:16");
}

}  // namespace
}  // namespace tessarin::gateway

namespace tessarin::gateway {
namespace {

using namespace quic_test;

// A full next hop is congestion that QUIC recovers from: counted apart from
// real send failures.
TEST(QuicPeerSocket, SenderCountsAFullNextHopApartFromFailures) {
  asio::io_context io;
  QuicPeerSocket socket(io.get_executor(), kA);
  const std::vector<uint8_t> d{1, 2, 3};
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(socket.try_send_to(quic_peer_addr(kB, kQuicSrcPort), d));
  socket.close();
  int n = 0;
  test::run_until_done(io, run_quic_packet_sender(socket.outgoing(), socket.drops_handle(), kA,
                                                  [&](ZCPacket, uint32_t) -> asio::awaitable<peers::CoreResult<void>> {
                                                    switch (n++) {
                                                      case 0: co_return peers::CoreResult<void>{};
                                                      case 1: co_return peers::core_error(peers::next_hop_full());
                                                      default:
                                                        co_return peers::core_error(peers::CoreError::anyhow("no route"));
                                                    }
                                                  }));
  EXPECT_EQ(n, 3);
  EXPECT_EQ(socket.drops().send_queue_full.load(), 1u);
  EXPECT_EQ(socket.drops().send_failed.load(), 1u);
}

}  // namespace
}  // namespace tessarin::gateway
