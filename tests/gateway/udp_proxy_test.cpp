// The UDP proxy against a real echo socket on loopback, reached as the own
// address of a node without an adapter (with the echo port allow-listed):
// NAT entries per (peer, client socket), replies only from where the client
// sent, the receive task started again after it ended, fragments addressed
// to the proxy never handed on, and the per-peer cap.
#include <thread>

#include <gtest/gtest.h>

#include "gateway/fake_host.h"
#include "gateway/udp_proxy.h"
#include "support/co_run.h"

namespace tessarin::gateway {
namespace {

namespace ip = boost::asio::ip;
namespace asio = boost::asio;

struct UdpProxyTest : ::testing::Test {
  asio::io_context io;
  std::shared_ptr<async::FakeClock> clock = std::make_shared<async::FakeClock>();
  std::shared_ptr<fake::FakeHost> host = std::make_shared<fake::FakeHost>(clock);
  std::shared_ptr<CidrSet> cidrs = std::make_shared<CidrSet>();
  ip::udp::socket echo{io};
  uint16_t echo_port = 0;
  std::shared_ptr<UdpProxy> proxy;

  void SetUp() override {
    host->adapterless = true;
    host->vip = ip::make_network_v4("10.144.0.1/24");
    host->own(7, "10.144.0.2");
    host->own(8, "10.144.0.2");
    config::ProxyNetworkConfig lan;
    lan.cidr = ip::make_network_v4("192.168.1.0/24");
    cidrs->apply({lan});
    echo.open(ip::udp::v4());
    echo.bind(ip::udp::endpoint(ip::address_v4::loopback(), 0));
    echo_port = echo.local_endpoint().port();
    ::tessarin::test::start(io, [this]() -> asio::awaitable<void> {
      std::array<uint8_t, 2048> buf;
      for (;;) {
        ip::udp::endpoint from;
        boost::system::error_code ec;
        const size_t n =
            co_await echo.async_receive_from(asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        co_await echo.async_send_to(asio::buffer(buf.data(), n), from, asio::redirect_error(asio::use_awaitable, ec));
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
    options.own_ports.udp.insert(echo_port);
    proxy = std::make_shared<UdpProxy>(io.get_executor(), host, cidrs, options);
    proxy->start();
  }

  bool from_peer(uint32_t peer, const std::vector<uint8_t>& ip) {
    auto left = ::tessarin::test::run_until_done(io, proxy->try_process_packet_from_peer(fake::peer_packet(peer, 1, ip)));
    return !left;  // taken
  }

  std::vector<uint8_t> datagram(const char* src, uint16_t sport, std::vector<uint8_t> data) {
    return fake::udp_packet(src, sport, "10.144.0.1", echo_port, std::move(data));
  }

  // Runs the loop until `done` holds; false when it never did (a bound
  // against a hang, not a measurement).
  template <class F>
  bool run_until(F done) {
    for (int i = 0; i < 200 && !done(); ++i) {
      io.restart();
      io.run_one_for(std::chrono::milliseconds(25));
    }
    return done();
  }
};

TEST_F(UdpProxyTest, RepliesComeBackFromTheAddressedDestination) {
  start();
  ASSERT_TRUE(from_peer(7, datagram("10.144.0.2", 5000, {'h', 'i'})));
  ASSERT_TRUE(run_until([&] { return host->sent.size() == 1; }));
  const auto& r = host->sent[0];
  EXPECT_EQ(r.peer, 7u);
  EXPECT_TRUE(r.flags & tunnel::PeerFlags::kNoProxy);
  ASSERT_EQ(r.ip.size(), 30u);
  EXPECT_EQ(ip::address_v4(load_u32_be(r.ip.data() + 12)).to_string(), "10.144.0.1");
  EXPECT_EQ(ip::address_v4(load_u32_be(r.ip.data() + 16)).to_string(), "10.144.0.2");
  EXPECT_EQ(load_u16_be(r.ip.data() + 20), echo_port);
  EXPECT_EQ(load_u16_be(r.ip.data() + 22), 5000);
  EXPECT_EQ(r.ip[28], 'h');
  EXPECT_TRUE(test::ipv4_checksums_ok(r.ip));
}

TEST_F(UdpProxyTest, EntriesAreKeyedBySendingPeerAndSocket) {
  start();
  ASSERT_TRUE(from_peer(7, datagram("10.144.0.2", 5000, {'a'})));
  ASSERT_TRUE(from_peer(8, datagram("10.144.0.2", 5000, {'b'})));
  EXPECT_EQ(proxy->entries(), 2u);
  ASSERT_TRUE(run_until([&] { return host->sent.size() == 2; }));
  for (const auto& s : host->sent) EXPECT_EQ(s.ip[28], s.peer == 7 ? 'a' : 'b');
  // A source that is not the sender's makes no entry.
  EXPECT_TRUE(from_peer(9, datagram("10.144.0.2", 5001, {'c'})));
  EXPECT_EQ(proxy->entries(), 2u);
  EXPECT_EQ(proxy->drops().get(GatewayDrop::ForeignSource), 1u);
}

TEST_F(UdpProxyTest, RepliesOnlyFromAddressesTheClientSentTo) {
  start();
  ASSERT_TRUE(from_peer(7, datagram("10.144.0.2", 5000, {'a'})));
  ASSERT_TRUE(run_until([&] { return host->sent.size() == 1; }));
  auto entry = proxy->entry(UdpNatKey{7, Endpoint4{ip::make_address_v4("10.144.0.2").to_uint(), 5000}});
  ASSERT_TRUE(entry);
  const auto nat_port = entry->socket.local_endpoint().port();
  ip::udp::socket stranger(io, ip::udp::endpoint(ip::address_v4::loopback(), 0));
  const std::array<uint8_t, 1> x{'x'};
  stranger.send_to(asio::buffer(x), ip::udp::endpoint(ip::address_v4::loopback(), nat_port));
  ASSERT_TRUE(run_until([&] { return proxy->drops().get(GatewayDrop::UnsolicitedReply) == 1; }));
  EXPECT_EQ(host->sent.size(), 1u);
}

TEST_F(UdpProxyTest, AClientThatKeepsSendingGetsRepliesAfterTheReceiveTaskEnded) {
  start();
  ASSERT_TRUE(from_peer(7, datagram("10.144.0.2", 5000, {'a'})));
  ASSERT_TRUE(run_until([&] { return host->sent.size() == 1; }));
  auto entry = proxy->entry(UdpNatKey{7, Endpoint4{ip::make_address_v4("10.144.0.2").to_uint(), 5000}});
  ASSERT_TRUE(entry);
  // No reply for longer than the receive time-out: the task ends.
  clock->advance(UdpProxy::kRecvTimeout + std::chrono::seconds(1));
  ASSERT_TRUE(run_until([&] { return !entry->receiving.load(); }));
  ASSERT_TRUE(from_peer(7, datagram("10.144.0.2", 5000, {'b'})));
  ASSERT_TRUE(run_until([&] { return host->sent.size() == 2; }));
  EXPECT_EQ(host->sent[1].ip[28], 'b');
  EXPECT_EQ(proxy->entry(entry->key), entry);
}

TEST_F(UdpProxyTest, FragmentsForTheProxyAreConsumedUntilWhole) {
  start();
  std::vector<uint8_t> udp(8 + 24);
  store_u16_be(udp.data(), 5000);
  store_u16_be(udp.data() + 2, echo_port);
  store_u16_be(udp.data() + 4, uint16_t(udp.size()));
  for (size_t i = 8; i < udp.size(); ++i) udp[i] = uint8_t(i);
  const std::vector<uint8_t> first(udp.begin(), udp.begin() + 16), second(udp.begin() + 16, udp.end());
  // The first piece is taken (not handed on toward the adapter) and waits.
  EXPECT_TRUE(from_peer(7, fake::ipv4_packet("10.144.0.2", "10.144.0.1", kProtoUdp, first, 99, 0x2000)));
  EXPECT_EQ(proxy->entries(), 0u);
  // A piece that can never fit is taken as well, and refused.
  EXPECT_TRUE(from_peer(7, fake::ipv4_packet("10.144.0.2", "10.144.0.1", kProtoUdp, {1, 2, 3}, 99, 0x2001)));
  EXPECT_EQ(proxy->reassembler().refused(FragmentRefusal::BadLength), 1u);
  EXPECT_TRUE(from_peer(7, fake::ipv4_packet("10.144.0.2", "10.144.0.1", kProtoUdp, second, 99, 2)));
  ASSERT_TRUE(run_until([&] { return host->sent.size() == 1; }));
  EXPECT_EQ(host->sent[0].ip.size(), 20u + udp.size());
}

TEST_F(UdpProxyTest, NewEntriesAreCappedPerPeerAndBroadcastRefused) {
  start(GatewayOptions{.udp_caps = {.per_peer = 2, .total = 100}});
  EXPECT_TRUE(from_peer(7, datagram("10.144.0.2", 1, {})));
  EXPECT_TRUE(from_peer(7, datagram("10.144.0.2", 2, {})));
  EXPECT_TRUE(from_peer(7, datagram("10.144.0.2", 3, {})));
  EXPECT_EQ(proxy->entries(), 2u);
  EXPECT_EQ(proxy->drops().get(GatewayDrop::OverCap), 1u);
  EXPECT_TRUE(from_peer(8, datagram("10.144.0.2", 3, {})));
  EXPECT_EQ(proxy->entries(), 3u);

  EXPECT_TRUE(from_peer(8, fake::udp_packet("10.144.0.2", 9, "192.168.1.255", 137, {1})));
  EXPECT_EQ(proxy->drops().get(Refusal::ForbiddenAddress), 1u);
  // The node's own ports that are not allow-listed.
  EXPECT_TRUE(from_peer(8, fake::udp_packet("10.144.0.2", 9, "10.144.0.1", 53, {1})));
  EXPECT_EQ(proxy->drops().get(Refusal::OwnAddress), 1u);
  EXPECT_EQ(proxy->entries(), 3u);
  // Not for the proxy at all: handed on.
  EXPECT_FALSE(from_peer(8, fake::udp_packet("10.144.0.2", 9, "10.144.0.77", 53, {1})));
}

// Dropped while an entry's receive task waits for a reply: the task holds
// the proxy only weakly, so the proxy goes at once and the task ends.
TEST_F(UdpProxyTest, GoesWithItsLastOwnerWhileAReceiveWaits) {
  start();
  ASSERT_TRUE(from_peer(7, datagram("10.144.0.2", 5000, {'h', 'i'})));
  ASSERT_TRUE(run_until([&] { return host->sent.size() == 1; }));
  const std::weak_ptr<UdpProxy> weak = proxy;
  proxy.reset();
  EXPECT_TRUE(weak.expired());
  ::tessarin::test::drain(io);
}

// Stopped while every entry's receive task waits and the loop runs on
// several threads: the tasks' cancellation and the end of their sockets must
// never meet on two threads (a close beside a cancellation once crashed a
// node at shutdown). Every task ends and the sockets go with them.
TEST_F(UdpProxyTest, StopsWhileReceivesWaitOnSeveralThreads) {
  constexpr uint16_t kEntries = 64;
  for (int round = 0; round < 20; ++round) {
    host->sent.clear();
    start();
    for (uint16_t i = 0; i < kEntries; ++i) ASSERT_TRUE(from_peer(7, datagram("10.144.0.2", uint16_t(6000 + i), {'a'})));
    ASSERT_TRUE(run_until([&] { return host->sent.size() == kEntries; }));
    io.restart();
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back([this] { io.run(); });
    proxy->stop();
    // A task holds the proxy for one step at most (bounded against a hang).
    for (int i = 0; i < 1000 && proxy.use_count() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
    ASSERT_EQ(proxy.use_count(), 1) << "round " << round;
    EXPECT_EQ(proxy->entries(), 0u);
    proxy.reset();
  }
}

}  // namespace
}  // namespace tessarin::gateway
