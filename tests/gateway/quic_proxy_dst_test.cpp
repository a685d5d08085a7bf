// The QUIC proxy's destination side over an in-memory peer-packet link: a
// stream with a good header reaches the destination and relays both ways
// while the listing shows it; streams whose header names no destination or
// one this node does not serve never open a connection; closing the QUIC
// connection ends its streams and their rows.
#include "gateway/quic_proxy_dst.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "fake_host.h"
#include "gateway/quic_link.h"
#include "gateway/quic_stream_header.h"
#include "proto/codec.h"
#include "proto/convert.h"
#include "support/co_run.h"

namespace tessarin::gateway {
namespace {

using namespace quic_test;
using asio::ip::tcp;
using TcpState = pb::api::instance::TcpProxyEntryState;

class NoPeers final : public WrappedPeerView {
 public:
  uint32_t my_peer_id() const override { return kB; }
  std::optional<ip::address_v4> own_ipv4() const override { return ip::make_address_v4("10.144.0.1"); }
  bool latency_first() const override { return false; }
  std::optional<uint32_t> owner_of(ip::address_v4) const override { return std::nullopt; }
  std::optional<pb::peer_rpc::RoutePeerInfo> peer_info(uint32_t) const override { return std::nullopt; }
  std::optional<uint32_t> next_hop(uint32_t, bool) const override { return std::nullopt; }
  acl::GroupList groups_of(const ip::address&) const override { return acl::no_groups(); }
};

// B is a node without an adapter that serves one allow-listed port of its
// own address on loopback: a kernel echo there stands for the destination.
struct QuicDstSide : ::testing::Test {
  asio::io_context io;
  PeerLink link{io};
  Node& a = link.add(kA, false);
  Node& b = link.add(kB, true);
  tcp::acceptor listener{io, tcp::endpoint(ip::address_v4::loopback(), 0)};
  size_t accepted = 0;
  std::shared_ptr<fake::FakeHost> host = [] {
    auto h = std::make_shared<fake::FakeHost>(async::system_clock());
    h->adapterless = true;
    h->own(kA, "10.144.0.2");
    return h;
  }();
  std::shared_ptr<QuicStreamReceiver> rx;
  async::TaskSet tasks{io.get_executor()};

  void SetUp() override {
    QuicDstOptions opts;
    opts.own_ports.tcp.insert(listener.local_endpoint().port());
    rx = std::make_shared<QuicStreamReceiver>(io.get_executor(), host, std::make_shared<CidrSet>(),
                                              std::make_shared<NoPeers>(), nullptr, opts);
    tasks.spawn(rx->accept_loop(b.endpoint), "accept");
    tasks.spawn(echo(), "echo");
  }
  ~QuicDstSide() override {
    tasks.stop();
    test::drain(io);
  }

  asio::awaitable<void> echo() {
    for (;;) {
      auto s = co_await listener.async_accept(asio::use_awaitable);
      ++accepted;
      tasks.spawn(echo_one(std::move(s)), "echo one");
    }
  }
  static asio::awaitable<void> echo_one(tcp::socket s) {
    std::array<uint8_t, 4096> buf;
    boost::system::error_code ec;
    for (;;) {
      const size_t n = co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      co_await asio::async_write(s, asio::buffer(buf.data(), n), asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  uint16_t port() const { return listener.local_endpoint().port(); }

  // Drives the io until `done` holds (bounded by a number of rounds, not by
  // time: each round runs what is ready and then waits a little).
  bool settle(const std::function<bool()>& done) {
    for (int i = 0; i < 500 && !done(); ++i) {
      test::run_until_done(io, [](asio::any_io_executor ex) -> asio::awaitable<void> {
        asio::steady_timer t(ex, std::chrono::milliseconds(2));
        co_await t.async_wait(asio::use_awaitable);
      }(io.get_executor()));
    }
    return done();
  }

  asio::awaitable<Result<tunnel::quic::Connection>> dial() {
    auto conn = a.endpoint.connect(quic_peer_addr(kB, kQuicSrcPort), "");
    if (!conn) co_return make_error("connect");
    if (auto up = co_await conn->established(); !up) co_return std::unexpected(up.error());
    co_return *conn;
  }
};

std::vector<uint8_t> header_of(const pb::peer_rpc::KcpConnData& m) {
  auto body = proto::encode_to_vec(m);
  body.insert(body.begin(), {uint8_t(body.size() >> 8), uint8_t(body.size())});
  return body;
}

asio::awaitable<bool> send_bytes(tunnel::ByteWriteHalf& w, std::vector<uint8_t> d) {
  size_t off = 0;
  while (off < d.size()) {
    const asio::const_buffer b(d.data() + off, d.size() - off);
    auto n = co_await w.write_some(std::span<const asio::const_buffer>(&b, 1));
    if (!n) co_return false;
    off += *n;
  }
  co_return true;
}

asio::awaitable<std::string> read_n(tunnel::ByteReadHalf& r, size_t n) {
  std::string got;
  std::vector<uint8_t> buf(n);
  while (got.size() < n) {
    auto k = co_await r.read_some(std::span(buf).first(n - got.size()));
    if (!k || *k == 0) break;
    got.append(reinterpret_cast<const char*>(buf.data()), *k);
  }
  co_return got;
}

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST_F(QuicDstSide, AGoodHeaderReachesTheDestinationAndRelaysBothWays) {
  auto conn = test::run_until_done(io, dial());
  ASSERT_TRUE(conn) << conn.error().full_text();
  auto s = conn->open_bi();
  ASSERT_TRUE(s);
  auto first = encode_stream_header(tcp::endpoint(ip::make_address("10.144.0.2"), 50000),
                                    tcp::endpoint(ip::make_address("10.144.0.1"), port()));
  for (uint8_t c : std::string_view("hello")) first.push_back(c);
  ASSERT_TRUE(test::run_until_done(io, send_bytes(*s->send, first)));
  EXPECT_EQ(test::run_until_done(io, read_n(*s->recv, 5)), "hello");
  // While it relays, the listing shows it.
  auto rows = rx->list_entries();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].state, int32_t(TcpState::Connected));
  EXPECT_EQ(rows[0].transport_type, int32_t(pb::api::instance::TcpProxyEntryTransportType::Quic));
  ASSERT_TRUE(rows[0].src);
  EXPECT_EQ(proto::socket_addr_from_pb(*rows[0].src).port(), 50000);
  ASSERT_TRUE(test::run_until_done(io, send_bytes(*s->send, bytes(" again"))));
  EXPECT_EQ(test::run_until_done(io, read_n(*s->recv, 6)), " again");
  // The client's end closes the destination's write side; its echo ends,
  // and so do the stream and its row.
  ASSERT_TRUE(s->send->shutdown_write());
  EXPECT_EQ(test::run_until_done(io, read_all(*s->recv)), "");
  EXPECT_TRUE(settle([&] { return rx->streams() == 0; }));
  EXPECT_EQ(accepted, 1u);
}

TEST_F(QuicDstSide, HeadersWithoutAServedDestinationNeverConnect) {
  const auto src = proto::socket_addr_to_pb({ip::make_address("10.144.0.2"), 50000});
  auto dst_at = [&](const char* addr) { return proto::socket_addr_to_pb({ip::make_address(addr), port()}); };
  struct Case {
    const char* name;
    pb::peer_rpc::KcpConnData header;
  };
  pb::common::SocketAddr no_ip;
  no_ip.port = port();  // and no address
  const Case cases[] = {
      {"no dst", {.src = src, .dst = std::nullopt}},
      {"no src", {.src = std::nullopt, .dst = dst_at("10.144.0.1")}},
      {"dst without an address", {.src = src, .dst = no_ip}},
      {"unspecified dst", {.src = src, .dst = dst_at("0.0.0.0")}},
      {"dst this node does not serve", {.src = src, .dst = dst_at("192.0.2.9")}},
      {"loopback dst", {.src = src, .dst = dst_at("127.0.0.1")}},
      {"another member's address as client",
       {.src = proto::socket_addr_to_pb({ip::make_address("10.144.0.5"), 50000}), .dst = dst_at("10.144.0.1")}},
  };
  auto conn = test::run_until_done(io, dial());
  ASSERT_TRUE(conn) << conn.error().full_text();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = conn->open_bi();
    ASSERT_TRUE(s);
    ASSERT_TRUE(test::run_until_done(io, send_bytes(*s->send, header_of(c.header))));
    // The destination side drops the stream: no byte ever comes back.
    EXPECT_EQ(test::run_until_done(io, read_all(*s->recv)), "");
    EXPECT_TRUE(settle([&] { return rx->streams() == 0; }));
  }
  EXPECT_EQ(accepted, 0u);
  EXPECT_EQ(rx->drops()->get(GatewayDrop::ForeignSource), 1u);
}

TEST_F(QuicDstSide, ClosingTheConnectionEndsItsStreamsAndTheirRows) {
  auto conn = test::run_until_done(io, dial());
  ASSERT_TRUE(conn) << conn.error().full_text();
  std::vector<tunnel::quic::BiStream> streams;
  for (int i = 0; i < 3; ++i) {
    auto s = conn->open_bi();
    ASSERT_TRUE(s);
    auto first = encode_stream_header(tcp::endpoint(ip::make_address("10.144.0.2"), uint16_t(50000 + i)),
                                      tcp::endpoint(ip::make_address("10.144.0.1"), port()));
    first.push_back('x');
    ASSERT_TRUE(test::run_until_done(io, send_bytes(*s->send, first)));
    EXPECT_EQ(test::run_until_done(io, read_n(*s->recv, 1)), "x");
    streams.push_back(std::move(*s));
  }
  EXPECT_EQ(rx->streams(), 3u);
  conn->close(0, "done");
  EXPECT_TRUE(settle([&] { return rx->streams() == 0; }));
}

}  // namespace
}  // namespace tessarin::gateway
