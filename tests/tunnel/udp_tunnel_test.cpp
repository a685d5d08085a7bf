#include "tunnel/udp_tunnel.h"

#include <algorithm>
#include <functional>
#include <numeric>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/byte_order.h"
#include "tunnel/listener_manager.h"
#include "tunnel/ring.h"
#include "tunnel/stun_answer.h"
#include "tunnel/udp_batch.h"
#include "support/co_run.h"

namespace tessarin::tunnel {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

struct UdpFixture : ::testing::Test {
  asio::io_context io;
  std::unique_ptr<UdpTunnelListener> listener =
      std::make_unique<UdpTunnelListener>(io.get_executor(), *Url::parse("udp://127.0.0.1:0"));

  template <class T>
  T run(asio::awaitable<T> aw) {
    return test::run_until_done(io, std::move(aw));
  }
  udp::endpoint listener_ep() { return {asio::ip::make_address("127.0.0.1"), *listener->local_url().port()}; }
  // A listener with `options` in place of the fixture's, listening.
  void relisten(UdpListenerOptions options) {
    listener = std::make_unique<UdpTunnelListener>(io.get_executor(), *Url::parse("udp://127.0.0.1:0"), options);
    ASSERT_TRUE(run(listener->listen()));
  }
  udp::socket socket_on(const char* ip) { return udp::socket(io, udp::endpoint(asio::ip::make_address(ip), 0)); }
  static std::array<uint8_t, 16> syn(uint32_t conn_id) {
    const std::array<uint8_t, 8> magic{};
    return build_syn_or_sack(UdpPacketType::Syn, conn_id, magic);
  }
  void SetUp() override { ASSERT_TRUE(run(listener->listen())); }
  void TearDown() override {
    listener.reset();
    io.restart();
    io.poll();
  }
  // Connects and accepts one tunnel; returns {dialled, accepted}.
  std::pair<TunnelPtr, TunnelPtr> connect() {
    UdpTunnelConnector connector(io.get_executor(), listener->local_url());
    auto dialled = run(connector.connect());
    EXPECT_TRUE(dialled) << dialled.error().to_string();
    auto accepted = run(listener->accept());
    EXPECT_TRUE(accepted);
    // As the node's accepting side does once the handshake has finished.
    if (auto authenticated = (*accepted)->authenticated_hook()) authenticated();
    return {std::move(*dialled), std::move(*accepted)};
  }
  // Sends packets numbered 0..count-1 (the number in the first four bytes).
  void send_numbered(ZCPacketSink& sink, uint32_t count, size_t size) {
    run([&]() -> asio::awaitable<void> {
      for (uint32_t i = 0; i < count; ++i) {
        std::vector<uint8_t> payload(size, uint8_t(i));
        store_u32_le(payload.data(), i);
        EXPECT_TRUE(co_await sink.send(ZCPacket::new_with_payload(payload)));
      }
    }());
  }
  // Runs the context, with nobody reading `stream`, until its ring holds
  // `count` packets or the bound runs out; the ring.
  RingStream* fill_unread(ZCPacketStream& stream, size_t count) {
    auto* ring = dynamic_cast<RingStream*>(&stream);
    for (int i = 0; ring && i < 5000 && ring->len() < count; ++i) {
      io.restart();
      io.poll();
      if (ring->len() < count) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return ring;
  }
  // Sends a raw datagram from a fresh socket and returns what comes back.
  std::optional<std::vector<uint8_t>> exchange(udp::socket& s, std::span<const uint8_t> d) {
    s.send_to(asio::buffer(d.data(), d.size()), listener_ep());
    io.restart();
    io.poll();
    for (int i = 0; i < 50; ++i) {
      io.restart();
      io.poll();
      if (s.available() > 0) {
        std::vector<uint8_t> out(s.available());
        out.resize(s.receive(asio::buffer(out)));
        return out;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return std::nullopt;
  }
};

asio::awaitable<std::optional<std::vector<uint8_t>>> send_and_receive(ZCPacketSink& sink, ZCPacketStream& stream,
                                                                      std::vector<uint8_t> payload) {
  auto sent = co_await sink.send(ZCPacket::new_with_payload(payload));
  if (!sent) co_return std::nullopt;
  auto got = co_await stream.next();
  if (!got || !*got) co_return std::nullopt;
  auto p = (*got)->payload();
  co_return std::vector<uint8_t>(p.begin(), p.end());
}

TEST_F(UdpFixture, HandshakeAndDataBothWays) {
  auto [dialled, accepted] = connect();
  EXPECT_EQ(accepted->info()->tunnel_type, "udp");
  EXPECT_EQ(accepted->info()->remote_addr, accepted->info()->resolved_remote_addr);
  EXPECT_EQ(dialled->info()->resolved_remote_addr->str(), "udp://127.0.0.1:" + std::to_string(listener_ep().port()));
  EXPECT_EQ(listener->get_conn_counter()->get(), 1u);
  auto [c_stream, c_sink] = dialled->split();
  auto [s_stream, s_sink] = accepted->split();
  for (uint8_t i = 0; i < 5; ++i) {
    EXPECT_EQ(run(send_and_receive(*c_sink, *s_stream, {i, 1, 2})), (std::vector<uint8_t>{i, 1, 2}));
    EXPECT_EQ(run(send_and_receive(*s_sink, *c_stream, {i, 9})), (std::vector<uint8_t>{i, 9}));
  }
  // Closing the accepted sink ends its connection; the counter goes down.
  run(s_sink->close());
  for (int i = 0; i < 10 && listener->get_conn_counter()->get() != 0u; ++i) io.poll();
  EXPECT_EQ(listener->get_conn_counter()->get(), 0u);
}

TEST_F(UdpFixture, SpoofedSynDoesNotEndLiveTunnel) {
  auto [dialled, accepted] = connect();
  auto [c_stream, c_sink] = dialled->split();
  auto [s_stream, s_sink] = accepted->split();
  // Another socket sends a Syn; the same address as the dialler cannot be
  // forged on loopback, so also replay a Syn with a fresh conn id.
  udp::socket other(io, udp::endpoint(udp::v4(), 0));
  std::array<uint8_t, 8> magic{};
  auto syn = build_syn_or_sack(UdpPacketType::Syn, 12345, magic);
  auto sack = exchange(other, syn);
  ASSERT_TRUE(sack);
  EXPECT_EQ(sack->size(), 16u);
  EXPECT_EQ(listener->get_conn_counter()->get(), 2u);
  EXPECT_EQ(run(send_and_receive(*c_sink, *s_stream, {7})), (std::vector<uint8_t>{7}));
  EXPECT_EQ(run(send_and_receive(*s_sink, *c_stream, {8})), (std::vector<uint8_t>{8}));
}

TEST_F(UdpFixture, MalformedDatagramsAreCountedNotFatal) {
  udp::socket s(io, udp::endpoint(udp::v4(), 0));
  std::vector<std::vector<uint8_t>> bad = {{1, 2, 3}, {1, 0, 0, 0, 3, 0, 50, 0, 1}, {}};
  for (const auto& d : bad) EXPECT_FALSE(exchange(s, d));
  EXPECT_EQ(listener->drops().malformed.load(), 3u);
  // Data for an unknown connection is dropped too.
  std::vector<uint8_t> data(8 + 16, 0);
  UDPTunnelHeader{99, 3, 0, 16}.write(data);
  EXPECT_FALSE(exchange(s, data));
  EXPECT_EQ(listener->drops().no_connection.load(), 1u);
}

// A read after a full batch does not wait, so the listener yields after
// each batch: the connections' readers it woke must drain their rings before
// it reads more, or on one thread a burst overflows them.
TEST_F(UdpFixture, OtherWorkRunsBetweenFullBatches) {
  udp::socket s(io, udp::endpoint(udp::v4(), 0));
  std::vector<uint8_t> data(8 + 16, 0);
  UDPTunnelHeader{99, 3, 0, 16}.write(data);  // for no connection: only counted
  constexpr uint64_t kSent = 100;             // several batches, all queued at once
  for (uint64_t i = 0; i < kSent; ++i) s.send_to(asio::buffer(data), listener_ep());
  std::vector<uint64_t> seen;  // the count at each turn of the other work
  bool done = false;
  std::function<void()> other = [&] {
    if (done) return;
    seen.push_back(listener->drops().no_connection.load());
    asio::post(io, other);
  };
  asio::post(io, other);
  for (int i = 0; i < 5000 && listener->drops().no_connection.load() < kSent; ++i) {
    io.run_for(std::chrono::milliseconds(1));
  }
  done = true;
  io.poll();  // the turn still queued ends it, before `other` goes
  EXPECT_EQ(listener->drops().no_connection.load(), kSent);
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [&](uint64_t n) { return n > 0 && n < kSent; }));
}

TEST_F(UdpFixture, AnswersStunBindingRequestsButNotResponses) {
  udp::socket s(io, udp::endpoint(udp::v4(), 0));
  auto tid = stun::transaction_id_from_u32(42);
  std::vector<uint8_t> req = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
  req.insert(req.end(), tid.begin(), tid.end());
  auto resp = exchange(s, req);
  ASSERT_TRUE(resp);
  auto msg = stun::decode(*resp);
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->msg_type, stun::kBindingSuccess);
  EXPECT_EQ(stun::mapped_address(*msg), udp::endpoint(asio::ip::make_address("127.0.0.1"), s.local_endpoint().port()));
  // The response itself sent back gets no answer.
  EXPECT_FALSE(exchange(s, *resp));
  EXPECT_EQ(listener->drops().stun_refused.load(), 1u);
}

TEST_F(UdpFixture, HostileDatagramsBumpTheirDropReason) {
  auto with_header = [](uint32_t conn_id, UdpPacketType type, std::vector<uint8_t> payload) {
    std::vector<uint8_t> d(UDPTunnelHeader::kSize);
    UDPTunnelHeader{conn_id, static_cast<uint8_t>(type), 0, static_cast<uint16_t>(payload.size())}.write(d);
    d.insert(d.end(), payload.begin(), payload.end());
    return d;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> datagram;
    DropReason reason;
  };
  const std::vector<Case> cases = {
      {"shorter than a header", {1, 2, 3}, DropReason::Malformed},
      {"len beyond the datagram", {1, 0, 0, 0, 3, 0, 50, 0, 1}, DropReason::Malformed},
      {"data for no connection", with_header(99, UdpPacketType::Data, std::vector<uint8_t>(16)),
       DropReason::NoConnection},
      {"syn with a short magic", with_header(7, UdpPacketType::Syn, {1, 2, 3}), DropReason::BadSynLength},
      {"v4 hole punch without a target", with_header(1, UdpPacketType::V4HolePunch, {1, 2}),
       DropReason::HolePunchInvalid},
  };
  udp::socket s(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint64_t> before;
    for (size_t i = 0; i < static_cast<size_t>(DropReason::kCount); ++i)
      before.push_back(listener->drops().get(static_cast<DropReason>(i)));
    EXPECT_FALSE(exchange(s, c.datagram));
    for (size_t i = 0; i < static_cast<size_t>(DropReason::kCount); ++i) {
      auto r = static_cast<DropReason>(i);
      EXPECT_EQ(listener->drops().get(r) - before[i], r == c.reason ? 1u : 0u) << to_string(r);
    }
  }
  EXPECT_EQ(listener->get_conn_counter()->get(), 0u);
}

TEST_F(UdpFixture, HolePunchRequestOnlyFromLoopback) {
  udp::socket target(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  udp::socket requester(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto req = build_hole_punch_request(target.local_endpoint());
  requester.send_to(asio::buffer(req), listener_ep());
  for (int i = 0; i < 50 && target.available() == 0; ++i) {
    io.restart();
    io.poll();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(target.available(), 40u);
  std::array<uint8_t, 64> buf;
  size_t n = target.receive(asio::buffer(buf));
  EXPECT_EQ(UDPTunnelHeader::read(std::span(buf.data(), n)), (UDPTunnelHeader{1, 5, 0, 32}));
}

TEST_F(UdpFixture, SynsBeyondTheConnectionCapsGetNoSack) {
  // Two receive loops: the caps count the connections of both.
  relisten({.max_connections = 3, .max_connections_per_addr = 2, .offloads = {}, .receive_sockets = 2});
  udp::socket a = socket_on("127.0.0.1"), a2 = socket_on("127.0.0.1"), b = socket_on("127.0.0.2"),
              c = socket_on("127.0.0.3");
  struct Step {
    const char* name;
    udp::socket* from;
    uint32_t conn_id;
    bool answered;
  };
  const Step steps[] = {
      {"first of an address", &a, 1, true},
      {"second of that address, from another port", &a2, 2, true},
      {"third of that address", &a, 3, false},
      {"another address", &b, 4, true},
      {"beyond the total", &c, 5, false},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.name);
    EXPECT_EQ(exchange(*st.from, syn(st.conn_id)).has_value(), st.answered);
  }
  EXPECT_EQ(listener->drops().connection_cap.load(), 2u);
  EXPECT_EQ(listener->get_conn_counter()->get(), 3u);

  // A connection that ends gives its slot back.
  auto first = run(listener->accept());
  ASSERT_TRUE(first);
  first->reset();
  for (int i = 0; i < 100 && listener->get_conn_counter()->get() != 2u; ++i) {
    io.restart();
    io.poll();
  }
  EXPECT_EQ(listener->get_conn_counter()->get(), 2u);
  EXPECT_TRUE(exchange(c, syn(6)));
}

// Connections whose far end has not authenticated have a small share of
// their own; authenticating or ending gives the slot back.
TEST_F(UdpFixture, SynsBeyondThePendingShareGetNoSack) {
  relisten({.max_pending = 3, .max_pending_per_addr = 2, .offloads = {}, .receive_sockets = 2});
  udp::socket a = socket_on("127.0.0.1"), a2 = socket_on("127.0.0.1"), b = socket_on("127.0.0.2"),
              c = socket_on("127.0.0.3");
  std::vector<TunnelPtr> accepted;
  auto accept_one = [&] {
    auto t = run(listener->accept());
    EXPECT_TRUE(t);
    accepted.push_back(std::move(*t));
    return accepted.back()->authenticated_hook();
  };
  auto wait_count = [&](uint32_t n) {
    for (int i = 0; i < 100 && listener->get_conn_counter()->get() != n; ++i) {
      io.restart();
      io.poll();
    }
    return listener->get_conn_counter()->get() == n;
  };
  struct Step {
    const char* name;
    udp::socket* from;
    uint32_t conn_id;
    bool answered;
    std::function<void()> before = {};
  };
  const Step steps[] = {
      {"first of an address", &a, 1, true},
      {"second of that address, from another port", &a2, 2, true},
      {"third pending of that address", &a, 3, false},
      {"a repeat of a pending one", &a, 1, true},
      {"another address", &b, 4, true},
      {"beyond the pending total", &c, 5, false},
      // The first connection authenticates (twice: the second call is a
      // no-op): its address and the total have a slot again.
      {"after one authenticated", &a, 6, true,
       [&] {
         auto hook = accept_one();
         ASSERT_TRUE(hook);
         hook();
         hook();
       }},
      {"the total full again", &c, 7, false},
      // The second connection ends unauthenticated, and its hook then
      // changes nothing.
      {"after a pending one ended", &c, 8, true,
       [&] {
         auto hook = accept_one();
         accepted.back().reset();
         ASSERT_TRUE(wait_count(3));
         hook();
       }},
      {"the total full once more", &c, 9, false},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.name);
    if (st.before) st.before();
    EXPECT_EQ(exchange(*st.from, syn(st.conn_id)).has_value(), st.answered);
  }
  EXPECT_EQ(listener->drops().pending_cap.load(), 4u);
  EXPECT_EQ(listener->drops().connection_cap.load(), 0u);
  EXPECT_EQ(listener->get_conn_counter()->get(), 4u);
}

// With several sockets on the port each sender lands on one of them; every
// connection must work whichever it is, replies included.
TEST_F(UdpFixture, ConnectionsWorkOverEverySocketOfThePort) {
  UdpListenerOptions options;
  options.receive_sockets = 4;
  listener = std::make_unique<UdpTunnelListener>(io.get_executor(), *Url::parse("udp://127.0.0.1:0"), options);
  ASSERT_TRUE(run(listener->listen()));
  std::vector<std::pair<TunnelPtr, TunnelPtr>> tunnels;
  for (int i = 0; i < 12; ++i) tunnels.push_back(connect());
  EXPECT_EQ(listener->get_conn_counter()->get(), 12u);
  for (uint8_t i = 0; i < tunnels.size(); ++i) {
    SCOPED_TRACE(int(i));
    auto [c_stream, c_sink] = tunnels[i].first->split();
    auto [s_stream, s_sink] = tunnels[i].second->split();
    EXPECT_EQ(run(send_and_receive(*c_sink, *s_stream, {i, 1})), (std::vector<uint8_t>{i, 1}));
    EXPECT_EQ(run(send_and_receive(*s_sink, *c_stream, {i, 2})), (std::vector<uint8_t>{i, 2}));
  }
}

// Sack and hole-punch replies are sent from the receive loop: a blocking
// send would stall every connection of the socket.
TEST(UdpListener, RepliesNeverWaitForTheSendBuffer) {
  asio::io_context io;
  auto sock = std::make_shared<udp::socket>(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  UdpTunnelListener l(io.get_executor(), *Url::parse("udp://127.0.0.1:0"));
  l.set_socket(sock);
  ASSERT_TRUE(test::run_until_done(io, l.listen()));
  EXPECT_TRUE(sock->non_blocking());
}

// The node's listeners, built from their URLs, count into the drops the
// node hands them, which its statistics read.
TEST(UdpListener, ListenersOfANodeCountIntoItsSharedDrops) {
  asio::io_context io;
  auto drops = std::make_shared<UdpListenerDrops>();
  std::vector<std::unique_ptr<TunnelListener>> listeners;
  udp::socket s(io, udp::endpoint(udp::v4(), 0));
  for (int i = 0; i < 2; ++i) {
    auto l = get_listener_by_url(io.get_executor(), *Url::parse("udp://127.0.0.1:0"),
                                 ListenerParams{.multi_thread = false, .workers = 1, .udp_drops = drops});
    ASSERT_TRUE(l) << l.error().full_text();
    ASSERT_TRUE(test::run_until_done(io, (*l)->listen()));
    const std::array<uint8_t, 3> bad{1, 2, 3};
    s.send_to(asio::buffer(bad), udp::endpoint(asio::ip::make_address("127.0.0.1"), *(*l)->local_url().port()));
    listeners.push_back(std::move(*l));
  }
  // A bound against a hung test, not a measurement.
  for (int i = 0; i < 500 && drops->get(DropReason::Malformed) < 2; ++i) {
    io.restart();
    io.poll();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(drops->get(DropReason::Malformed), 2u);
  listeners.clear();
  io.restart();
  io.poll();
}

// Runs `io` until `s` has a datagram waiting (a bound against a hung test,
// not a measurement) and returns it.
std::optional<std::vector<uint8_t>> next_datagram(asio::io_context& io, udp::socket& s, udp::endpoint& from) {
  for (int i = 0; i < 500 && s.available() == 0; ++i) {
    io.restart();
    io.poll();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (s.available() == 0) return std::nullopt;
  std::vector<uint8_t> out(s.available());
  out.resize(s.receive_from(asio::buffer(out), from));
  return out;
}

// As the socket `relay` between a connector and `listener`: carries the Syn
// to the listener and its Sack back to `dialler`; false when no Sack came.
bool relay_handshake(asio::io_context& io, udp::socket& relay, const std::vector<uint8_t>& syn,
                     const udp::endpoint& listener, const udp::endpoint& dialler) {
  relay.send_to(asio::buffer(syn), listener);
  udp::endpoint from;
  auto sack = next_datagram(io, relay, from);
  if (!sack) return false;
  relay.send_to(asio::buffer(*sack), dialler);
  return true;
}

// The Syn repeats on the connector's clock until the Sack timeout.
TEST(UdpConnector, NoAnswerRepeatsTheSynThenTimesOutOnFakeClock) {
  asio::io_context io;
  auto clock = std::make_shared<async::FakeClock>();
  udp::socket silent(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  UdpTunnelConnector connector(io.get_executor(),
                               *Url::parse("udp://127.0.0.1:" + std::to_string(silent.local_endpoint().port())), clock);
  auto f = asio::co_spawn(io, connector.connect(), asio::use_future);
  udp::endpoint from;
  auto first = next_datagram(io, silent, from);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 16u);
  io.poll();
  EXPECT_EQ(silent.available(), 0u);  // nothing more until the clock moves
  clock->advance(kUdpSynRepeat);
  EXPECT_EQ(next_datagram(io, silent, from), first);  // the same Syn again
  clock->advance(kUdpSackTimeout);
  while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
  auto r = f.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), TunnelError::Kind::Timeout);
}

// A bulk burst while the reader is busy: the kernel hands the listener
// whole coalesced runs, and the connection's ring must hold them (a ring of
// the default size lost all but its first 128 packets).
TEST_F(UdpFixture, ABurstLargerThanADefaultRingArrivesWhole) {
  auto [dialled, accepted] = connect();
  auto [c_stream, c_sink] = dialled->split();
  auto [s_stream, s_sink] = accepted->split();
  constexpr uint32_t kBurst = 600;
  send_numbered(*c_sink, kBurst, 1200);
  auto* ring = fill_unread(*s_stream, kBurst);
  ASSERT_NE(ring, nullptr);
  ASSERT_EQ(ring->len(), kBurst);
  for (uint32_t i = 0; i < kBurst; ++i) {
    auto p = ring->try_next();
    ASSERT_TRUE(p);
    ASSERT_EQ(load_u32_le(p->payload().data()), i);
  }
}

// The dialled side waits for room when its reader falls behind: the packet
// that found the ring full is the next one out, not lost (it was, and an
// empty packet took its place, which ended the peer's connection).
TEST_F(UdpFixture, ADialledReaderThatFallsBehindLosesNothing) {
  auto [dialled, accepted] = connect();
  auto [c_stream, c_sink] = dialled->split();
  auto [s_stream, s_sink] = accepted->split();
  constexpr size_t kRing = udp_detail::kUdpRingCapacity;
  constexpr uint32_t kBurst = kRing + 76;  // a little more than the dialled side's ring holds
  send_numbered(*s_sink, kBurst, 100);
  auto* ring = fill_unread(*c_stream, kRing);
  ASSERT_NE(ring, nullptr);
  ASSERT_EQ(ring->len(), kRing);
  // The numbers read, in order; -1 for an empty packet.
  std::vector<int64_t> got, want(kBurst);
  std::iota(want.begin(), want.end(), 0);
  run([&]() -> asio::awaitable<void> {
    while (got.size() < kBurst) {
      auto p = co_await c_stream->next();
      if (!p || !*p) co_return;
      got.push_back((*p)->size() == 0 ? -1 : int64_t(load_u32_le((*p)->payload().data())));
    }
  }());
  EXPECT_EQ(got, want);
}

// A dialled connection's two directions end together: closing its sink ends
// its stream too, and the socket is closed once both have ended.
TEST_F(UdpFixture, ClosingTheDialledSinkEndsItsStreamAndClosesTheSocket) {
  auto socket = std::make_shared<udp::socket>(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  UdpTunnelConnector connector(io.get_executor(), listener->local_url());
  auto dialled = run(connector.try_connect_with_socket(socket, SocketAddr::from(listener_ep())));
  ASSERT_TRUE(dialled) << dialled.error().to_string();
  auto accepted = run(listener->accept());
  ASSERT_TRUE(accepted);
  auto [c_stream, c_sink] = (*dialled)->split();
  auto [s_stream, s_sink] = (*accepted)->split();
  ASSERT_EQ(run(send_and_receive(*s_sink, *c_stream, {1, 2, 3})), (std::vector<uint8_t>{1, 2, 3}));

  ASSERT_TRUE(run(c_sink->close()));
  c_sink.reset();
  EXPECT_FALSE(run(c_stream->next())) << "the stream ends with the sink";
  EXPECT_FALSE(socket->is_open());
}

// A path that loses the first Syn, or the listener's first Sack: the
// repeated Syn gets the connection through, and it is one connection.
TEST_F(UdpFixture, RepeatedSynGetsThroughALostSynOrSack) {
  for (const bool lose_sack : {false, true}) {
    SCOPED_TRACE(lose_sack ? "first Sack lost" : "first Syn lost");
    // A relay socket between the connector and the listener that drops the
    // first datagram of one direction.
    udp::socket relay(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto clock = std::make_shared<async::FakeClock>();
    UdpTunnelConnector connector(io.get_executor(),
                                 *Url::parse("udp://127.0.0.1:" + std::to_string(relay.local_endpoint().port())), clock);
    const uint32_t conns_before = listener->get_conn_counter()->get().value_or(0);
    auto f = asio::co_spawn(io, connector.connect(), asio::use_future);
    udp::endpoint dialler, from;
    auto syn = next_datagram(io, relay, dialler);
    ASSERT_TRUE(syn);
    if (lose_sack) {
      relay.send_to(asio::buffer(*syn), listener_ep());
      ASSERT_TRUE(next_datagram(io, relay, from));  // the Sack, lost here
    }
    clock->advance(kUdpSynRepeat);
    auto again = next_datagram(io, relay, from);
    ASSERT_EQ(again, syn);
    ASSERT_TRUE(relay_handshake(io, relay, *again, listener_ep(), dialler));
    while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
    EXPECT_TRUE(f.get());
    EXPECT_EQ(listener->get_conn_counter()->get(), conns_before + 1);
  }
}

// Two bind addresses on a path that answers only one of them: the attempts
// race, so the answered one wins without waiting out the other's time-out
// (the clock never moves: a silent attempt would wait for ever).
TEST_F(UdpFixture, BindAddressesRaceAndTheAnsweredOneWins) {
  udp::socket relay(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto clock = std::make_shared<async::FakeClock>();
  UdpTunnelConnector connector(io.get_executor(),
                               *Url::parse("udp://127.0.0.1:" + std::to_string(relay.local_endpoint().port())), clock);
  const auto loopback = asio::ip::make_address("127.0.0.1");
  connector.set_bind_addrs({SocketAddr{loopback, 0}, SocketAddr{loopback, 0}});
  auto f = asio::co_spawn(io, connector.connect(), asio::use_future);
  udp::endpoint ignored, answered;
  ASSERT_TRUE(next_datagram(io, relay, ignored));  // never answered
  auto syn = next_datagram(io, relay, answered);
  ASSERT_TRUE(syn) << "the other bind address never sent its Syn";
  EXPECT_NE(ignored, answered);
  ASSERT_TRUE(relay_handshake(io, relay, *syn, listener_ep(), answered));
  while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
  auto r = f.get();
  ASSERT_TRUE(r) << r.error().to_string();
  const auto info = (*r)->info();
  ASSERT_TRUE(info && info->local_addr);
  EXPECT_EQ(info->local_addr->port(), answered.port());
}

}  // namespace
}  // namespace tessarin::tunnel
