// The TCP proxy of a node without an adapter: a peer's flow ends in the
// proxy's user-space network, whose segments go back to that peer as if from
// the addressed host, and the bytes reach the real destination (a loopback
// echo, reached as the node's own address with its port allow-listed). The
// same admission and caps as with the system's stack hold.
// Waits are bounded; nothing asserts on how long a step took.
#include <gtest/gtest.h>

#include "gateway/fake_host.h"
#include "gateway/tcp_proxy.h"
#include "support/co_run.h"

namespace tessarin::gateway {
namespace {

namespace ip = boost::asio::ip;
namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr uint8_t kFin = 0x01, kSyn = 0x02, kPsh = 0x08, kAck = 0x10;
const char* const kClient = "10.144.0.2";
const char* const kOwn = "10.144.0.1";

struct Sent {
  uint32_t peer = 0;
  bool no_proxy = false;
  TcpSegment seg;
  uint32_t seq = 0, ack = 0;
  std::string data;
  bool checksums = false;
};

struct TcpProxyStackTest : ::testing::Test {
  asio::io_context io;
  std::shared_ptr<async::FakeClock> clock = std::make_shared<async::FakeClock>();
  std::shared_ptr<fake::FakeHost> host = std::make_shared<fake::FakeHost>(clock);
  std::shared_ptr<CidrSet> cidrs = std::make_shared<CidrSet>();
  ip::tcp::acceptor echo{io};
  uint16_t echo_port = 0;
  std::shared_ptr<TcpProxy> proxy;
  size_t seen = 0;  // of host->sent

  void SetUp() override {
    host->adapterless = true;
    host->vip = ip::make_network_v4("10.144.0.1/24");
    host->own(7, kClient);
    host->own(8, "10.144.0.3");
    echo.open(ip::tcp::v4());
    echo.bind(ip::tcp::endpoint(ip::address_v4::loopback(), 0));
    echo.listen();
    echo_port = echo.local_endpoint().port();
    ::tessarin::test::start(io, [this]() -> asio::awaitable<void> {
      for (;;) {
        boost::system::error_code ec;
        auto s = co_await echo.async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        std::array<uint8_t, 1024> buf;
        for (;;) {
          const size_t n = co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
          if (ec) break;
          co_await asio::async_write(s, asio::buffer(buf.data(), n), asio::redirect_error(asio::use_awaitable, ec));
        }
      }
    });
  }
  void TearDown() override {
    if (proxy) proxy->stop();
    boost::system::error_code ec;
    echo.close(ec);
    ::tessarin::test::drain(io);
  }

  void start(GatewayOptions options = {}) {
    options.own_ports.tcp.insert(echo_port);
    proxy = std::make_shared<TcpProxy>(io.get_executor(), host, cidrs, options);
    ASSERT_TRUE(proxy->start_user_stack());
  }

  // True when the proxy took the packet (nothing handed on).
  bool from_peer(uint32_t peer, const std::vector<uint8_t>& ip) {
    return !::tessarin::test::run_until_done(io, proxy->try_process_packet_from_peer(fake::peer_packet(peer, 1, ip)));
  }

  // The next segment sent to a peer that `keep` wants, within a bound.
  template <class F>
  std::optional<Sent> next(F keep, int rounds = 400) {
    for (int i = 0; i < rounds; ++i) {
      while (seen < host->sent.size()) {
        const auto& s = host->sent[seen++];
        const auto seg = parse_tcp(s.ip);
        if (!seg) continue;
        Sent r{.peer = s.peer, .no_proxy = (s.flags & tunnel::PeerFlags::kNoProxy) != 0, .seg = *seg,
               .seq = load_u32_be(s.ip.data() + seg->ihl + 4), .ack = load_u32_be(s.ip.data() + seg->ihl + 8),
               .data = std::string(s.ip.begin() + long(seg->ihl + seg->thl), s.ip.begin() + long(seg->total)),
               .checksums = test::ipv4_checksums_ok(s.ip)};
        if (keep(r)) return r;
      }
      io.restart();
      io.run_one_for(25ms);
    }
    return std::nullopt;
  }
};

TEST_F(TcpProxyStackTest, AFlowEndsInTheUserSpaceNetworkAndReachesTheDestination) {
  start();
  EXPECT_EQ(proxy->listener()->address().to_string(), TcpProxy::kStackAddress);
  EXPECT_EQ(proxy->listener()->port(), TcpProxy::kStackPort);
  ASSERT_TRUE(from_peer(7, fake::tcp_segment(kClient, 5000, kOwn, echo_port, kSyn, 1000, 0)));
  auto synack = next([](const Sent& s) { return s.seg.flags == (kSyn | kAck); });
  ASSERT_TRUE(synack);
  // Back to the flow's peer, as if from the destination the client wrote.
  EXPECT_EQ(synack->peer, 7u);
  EXPECT_TRUE(synack->no_proxy);
  EXPECT_EQ(synack->seg.src.to_string(), kOwn);
  EXPECT_EQ(synack->seg.sport, echo_port);
  EXPECT_EQ(synack->seg.dst.to_string(), kClient);
  EXPECT_EQ(synack->seg.dport, 5000);
  EXPECT_EQ(synack->ack, 1001u);
  EXPECT_TRUE(synack->checksums);

  const uint32_t their = synack->seq + 1;
  ASSERT_TRUE(from_peer(7, fake::tcp_segment(kClient, 5000, kOwn, echo_port, kAck, 1001, their)));
  ASSERT_TRUE(from_peer(7, fake::tcp_segment(kClient, 5000, kOwn, echo_port, kPsh | kAck, 1001, their, "ping")));
  // Through the network, the proxy's own connection to the echo, and back.
  auto echoed = next([](const Sent& s) { return !s.data.empty(); });
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->data, "ping");
  EXPECT_EQ(echoed->seq, their);
  EXPECT_EQ(echoed->seg.src.to_string(), kOwn);
  EXPECT_TRUE(echoed->checksums);
  const auto listed = proxy->list_entries();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].state, int32_t(TcpState::Connected));

  // The client closes; the echo closes, and so does the network's side.
  ASSERT_TRUE(from_peer(7, fake::tcp_segment(kClient, 5000, kOwn, echo_port, kFin | kAck, 1005, their + 4)));
  auto fin = next([](const Sent& s) { return (s.seg.flags & kFin) != 0; });
  ASSERT_TRUE(fin);
  EXPECT_EQ(fin->seq, their + 4);
}

// Dropped with a flow connected and its loops waiting: every task holds the
// proxy only weakly, so the proxy goes at once and the tasks end.
TEST_F(TcpProxyStackTest, GoesWithItsLastOwnerWhileAFlowIsOpen) {
  start();
  ASSERT_TRUE(from_peer(7, fake::tcp_segment(kClient, 5000, kOwn, echo_port, kSyn, 1000, 0)));
  auto synack = next([](const Sent& s) { return s.seg.flags == (kSyn | kAck); });
  ASSERT_TRUE(synack);
  ASSERT_TRUE(from_peer(7, fake::tcp_segment(kClient, 5000, kOwn, echo_port, kAck, 1001, synack->seq + 1)));
  const auto connected = [&] {
    const auto listed = proxy->list_entries();
    return listed.size() == 1 && listed[0].state == int32_t(TcpState::Connected);
  };
  for (int i = 0; i < 400 && !connected(); ++i) {
    io.restart();
    io.run_one_for(25ms);
  }
  ASSERT_TRUE(connected());
  const std::weak_ptr<TcpProxy> weak = proxy;
  proxy.reset();
  EXPECT_TRUE(weak.expired());
  ::tessarin::test::drain(io);
}

TEST_F(TcpProxyStackTest, AdmissionAndCapsHoldAsWithTheSystemsStack) {
  start(GatewayOptions{.tcp_caps = {.per_peer = 1, .total = 10}});
  // The node's own address on a port not allow-listed: refused, no answer.
  EXPECT_TRUE(from_peer(7, fake::tcp_segment(kClient, 5000, kOwn, 22, kSyn, 1, 0)));
  EXPECT_EQ(proxy->drops().get(Refusal::OwnAddress), 1u);
  // A source that is not the sender's.
  EXPECT_TRUE(from_peer(8, fake::tcp_segment(kClient, 5001, kOwn, echo_port, kSyn, 1, 0)));
  EXPECT_EQ(proxy->drops().get(GatewayDrop::ForeignSource), 1u);
  // One flow per peer here: the second SYN is over the cap.
  EXPECT_TRUE(from_peer(7, fake::tcp_segment(kClient, 5002, kOwn, echo_port, kSyn, 1, 0)));
  EXPECT_TRUE(from_peer(7, fake::tcp_segment(kClient, 5003, kOwn, echo_port, kSyn, 1, 0)));
  EXPECT_EQ(proxy->drops().get(GatewayDrop::OverCap), 1u);
  EXPECT_EQ(proxy->flows(), 1u);
  auto synack = next([](const Sent& s) { return s.seg.flags == (kSyn | kAck); });
  ASSERT_TRUE(synack);
  EXPECT_EQ(synack->seg.dport, 5002);
  // Nothing was answered for the refused ones.
  EXPECT_FALSE(next([](const Sent& s) { return s.seg.dport != 5002; }, 20));
  // Not for the proxy at all: handed on.
  EXPECT_FALSE(from_peer(7, fake::tcp_segment(kClient, 5004, "10.144.0.77", 80, kSyn, 1, 0)));
}

}  // namespace
}  // namespace tessarin::gateway
