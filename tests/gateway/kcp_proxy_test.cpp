// The KCP proxy's carrier (which peer packets each side takes, and from
// whom; where each side's output goes) and a flow end to end in one
// process: the source side's connector opens a KCP connection over a
// carrier pair to a destination side, which admits the destination,
// connects to it and relays; flows with an unusable destination are refused.
#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "gateway/fake_host.h"
#include "gateway/kcp_proxy.h"
#include "pb/peer_rpc.pb.h"
#include "proto/codec.h"
#include "proto/convert.h"
#include "support/co_run.h"

namespace tessarin::gateway {
namespace {

namespace ip = boost::asio::ip;
namespace asio = boost::asio;
using kcp_endpoint::ConnId;
using kcp_endpoint::KcpPacket;

KcpPacket kcp(ConnId id, uint8_t flags = kcp_endpoint::flags::kAck | kcp_endpoint::flags::kData,
              std::vector<uint8_t> payload = {1, 2, 3}) {
  auto p = KcpPacket::new_with_payload(payload);
  p.set_conn_id(id);
  p.header_mut().set_flag(flags);
  return p;
}

tunnel::ZCPacket peer_packet(uint32_t from, uint32_t to, tunnel::PacketType type, std::span<const uint8_t> payload) {
  auto p = tunnel::ZCPacket::new_with_payload(payload);
  p.fill_peer_manager_hdr(from, to, type);
  return p;
}

TEST(KcpCarrierTest, EachSideTakesOnlyItsPacketsAndOnlyFromThePeerItsConnectionNames) {
  constexpr uint32_t kMe = 100;
  using V = KcpCarrierVerdict;
  using tunnel::PacketType;
  const auto syn = kcp_endpoint::flags::kSyn;
  const auto syn_ack = uint8_t(kcp_endpoint::flags::kSyn | kcp_endpoint::flags::kAck);
  struct Case {
    const char* name;
    bool is_src;
    uint32_t from;
    PacketType type;
    ConnId id;
    uint8_t flags;
    V verdict;
  };
  const uint8_t data = kcp_endpoint::flags::kAck | kcp_endpoint::flags::kData;
  const std::vector<Case> cases = {
      // Destination side: KcpSrc from the connection's source.
      {"dst takes its source's packet", false, 7, PacketType::KcpSrc, {5, 7, kMe}, syn, V::Take},
      {"dst: another peer speaks for the source", false, 8, PacketType::KcpSrc, {5, 7, kMe}, data, V::ForeignPeer},
      {"dst: connection of another node", false, 7, PacketType::KcpSrc, {5, 7, 101}, syn, V::ForeignPeer},
      {"dst leaves KcpDst alone", false, 7, PacketType::KcpDst, {5, kMe, 7}, data, V::Pass},
      {"dst leaves Data alone", false, 7, PacketType::Data, {5, 7, kMe}, data, V::Pass},
      // Source side: KcpDst from the connection's destination.
      {"src takes its destination's answer", true, 9, PacketType::KcpDst, {5, kMe, 9}, syn_ack, V::Take},
      {"src takes data", true, 9, PacketType::KcpDst, {5, kMe, 9}, data, V::Take},
      {"src: another peer speaks for the destination", true, 8, PacketType::KcpDst, {5, kMe, 9}, data,
       V::ForeignPeer},
      {"src: connection this node did not open", true, 9, PacketType::KcpDst, {5, 101, 9}, data, V::ForeignPeer},
      {"src never accepts a connection", true, 9, PacketType::KcpDst, {5, kMe, 9}, syn, V::NotAccepted},
      {"src leaves KcpSrc alone", true, 9, PacketType::KcpSrc, {5, 9, kMe}, syn, V::Pass},
  };
  for (const auto& c : cases) {
    const auto k = kcp(c.id, c.flags);
    const auto p = peer_packet(c.from, kMe, c.type, k.bytes());
    EXPECT_EQ(classify_kcp_input(*p.try_peer_manager_header(), p.payload(), kMe, c.is_src), c.verdict) << c.name;
  }
  const std::vector<uint8_t> short_one(13, 0);
  const auto p = peer_packet(7, kMe, PacketType::KcpSrc, short_one);
  EXPECT_EQ(classify_kcp_input(*p.try_peer_manager_header(), p.payload(), kMe, false), V::Malformed);
}

TEST(KcpCarrierTest, ReceiverFeedsTheEndpointAndCountsWhatItDrops) {
  asio::io_context io;
  auto ep = std::make_shared<kcp_endpoint::KcpEndpoint>(io.get_executor(), std::make_shared<async::FakeClock>());
  ep->run();
  KcpPacketReceiver dst(ep, 100, false);
  auto run = [&](tunnel::ZCPacket p) {
    return ::tessarin::test::run_until_done(io, dst.try_process_packet_from_peer(std::move(p)));
  };
  const auto k = kcp({5, 7, 100}, kcp_endpoint::flags::kSyn);
  const auto forged = kcp({6, 7, 100}, kcp_endpoint::flags::kSyn);
  EXPECT_FALSE(run(peer_packet(7, 100, tunnel::PacketType::KcpSrc, k.bytes())));
  EXPECT_FALSE(run(peer_packet(8, 100, tunnel::PacketType::KcpSrc, forged.bytes())));
  EXPECT_TRUE(run(peer_packet(7, 100, tunnel::PacketType::KcpDst, k.bytes())));
  EXPECT_EQ(dst.dropped(KcpCarrierVerdict::Take), 1u);
  EXPECT_EQ(dst.dropped(KcpCarrierVerdict::ForeignPeer), 1u);
  ::tessarin::test::drain(io);
  // Only the checked SYN opened a connection, charged to its sender.
  const auto opened = ep->data()->with_tables([](kcp_endpoint::KcpEndpointData::Tables& t) {
    return std::pair{t.state_map.size(), t.budget.used(7)};
  });
  EXPECT_EQ(opened.first, 1u);
  EXPECT_EQ(opened.second, 1u);
  ep->stop();
  ::tessarin::test::drain(io);
}

TEST(KcpCarrierTest, OutputGoesToThePeerTheConnectionNames) {
  const auto k = kcp({5, 100, 200});
  auto src = wrap_kcp_output(k, 100, true);
  ASSERT_TRUE(src);
  EXPECT_EQ(src->second, 200u);
  const auto h = *src->first.try_peer_manager_header();
  EXPECT_EQ(h.from_peer_id(), 100u);
  EXPECT_EQ(h.to_peer_id(), 200u);
  EXPECT_EQ(h.packet_type(), uint8_t(tunnel::PacketType::KcpSrc));
  EXPECT_TRUE(std::ranges::equal(src->first.payload(), k.bytes()));
  auto dst = wrap_kcp_output(k, 200, false);
  ASSERT_TRUE(dst);
  EXPECT_EQ(dst->second, 100u);
  EXPECT_EQ(dst->first.try_peer_manager_header()->packet_type(), uint8_t(tunnel::PacketType::KcpDst));
}

class OwnerView final : public WrappedPeerView {
 public:
  uint32_t me = 1, owner = 2;
  uint32_t my_peer_id() const override { return me; }
  std::optional<ip::address_v4> own_ipv4() const override { return std::nullopt; }
  bool latency_first() const override { return false; }
  std::optional<uint32_t> owner_of(ip::address_v4 a) const override {
    if (a == ip::make_address_v4("10.9.9.9")) return std::nullopt;
    return owner;
  }
  std::optional<pb::peer_rpc::RoutePeerInfo> peer_info(uint32_t) const override { return std::nullopt; }
  std::optional<uint32_t> next_hop(uint32_t p, bool) const override { return p; }
  acl::GroupList groups_of(const ip::address&) const override { return acl::no_groups(); }
};

// Two nodes' KCP endpoints joined by the carrier's own wrapping and checks.
struct KcpFlowTest : ::testing::Test {
  asio::io_context io;
  std::shared_ptr<async::Clock> clock = async::system_clock();
  std::shared_ptr<kcp_endpoint::KcpEndpoint> src_ep = std::make_shared<kcp_endpoint::KcpEndpoint>(io.get_executor(), clock);
  std::shared_ptr<kcp_endpoint::KcpEndpoint> dst_ep = std::make_shared<kcp_endpoint::KcpEndpoint>(io.get_executor(), clock);
  std::shared_ptr<OwnerView> view = std::make_shared<OwnerView>();
  std::shared_ptr<fake::FakeHost> host = std::make_shared<fake::FakeHost>(clock);
  std::shared_ptr<KcpDstEntries> entries = std::make_shared<KcpDstEntries>();
  std::shared_ptr<GatewayDrops> drops = std::make_shared<GatewayDrops>();
  async::TaskSet tasks{io.get_executor()};
  ip::tcp::acceptor server{io, ip::tcp::endpoint(ip::make_address_v4("127.0.0.1"), 0)};

  void SetUp() override {
    // The destination node has no adapter and serves one allow-listed port
    // of its own address on loopback: the test's server listens there.
    host->adapterless = true;
    host->my_id = 2;
    host->own(1, "10.144.0.2");
    src_ep->run();
    dst_ep->run();
    tasks.spawn(pump(*src_ep->output_receiver(), dst_ep->input_sender(), 1, 2, true), "pump src");
    tasks.spawn(pump(*dst_ep->output_receiver(), src_ep->input_sender(), 2, 1, false), "pump dst");
  }
  void TearDown() override {
    tasks.stop();
    src_ep->stop();
    dst_ep->stop();
    ::tessarin::test::drain(io);
  }

  static asio::awaitable<void> pump(kcp_endpoint::ChannelReceiver<KcpPacket> out,
                                    kcp_endpoint::ChannelSender<KcpPacket> in, uint32_t me, uint32_t far,
                                    bool is_src) {
    for (;;) {
      auto p = co_await out.recv();
      if (!p) co_return;
      auto wrapped = wrap_kcp_output(*p, me, is_src);
      if (!wrapped || wrapped->second != far) continue;
      auto& pkt = wrapped->first;
      if (classify_kcp_input(*pkt.try_peer_manager_header(), pkt.payload(), far, !is_src) != KcpCarrierVerdict::Take) {
        continue;
      }
      (void)co_await in.send(KcpPacket::from_bytes(std::move(pkt).into_payload()));
    }
  }

  KcpDstContext context() {
    return KcpDstContext{.cidrs = std::make_shared<CidrSet>(), .host = host, .view = view, .acl = nullptr,
                         .entries = entries, .allow = {.tcp = {server.local_endpoint().port()}, .udp = {}},
                         .drops = drops, .own_clients = nullptr};
  }

  template <class T>
  T run(asio::awaitable<T> aw) {
    return ::tessarin::test::run_until_done(io, std::move(aw));
  }
};

TEST_F(KcpFlowTest, ConnectorReachesTheDestinationThroughTheDestinationSide) {
  const auto port = server.local_endpoint().port();
  const ip::tcp::endpoint client(ip::make_address_v4("10.144.0.2"), 50000);
  const ip::tcp::endpoint dst(ip::make_address_v4("10.144.0.1"), port);
  KcpDstConnector connector(io.get_executor(), src_ep, view, clock);

  std::optional<Result<void>> served;
  auto accept_and_serve = [&]() -> asio::awaitable<void> {
    auto id = co_await dst_ep->accept();
    EXPECT_TRUE(id);
    if (!id) co_return;
    // The connection carries the client and the destination.
    EXPECT_EQ(id->src_session_id, 1u);
    EXPECT_EQ(id->dst_session_id, 2u);
    auto s = kcp_endpoint::KcpStream::create(*dst_ep, *id);
    const auto data = proto::decode<pb::peer_rpc::KcpConnData>(s->conn_data().span());
    EXPECT_TRUE(data && data->src && data->dst);
    if (data && data->src) EXPECT_EQ(proto::socket_addr_from_pb(*data->src).port(), 50000);
    served = co_await handle_one_in_stream(std::move(*s), context());
  };
  ::tessarin::test::start(io, accept_and_serve);

  auto stream = run(connector.connect(client, dst));
  ASSERT_TRUE(stream) << stream.error().full_text();
  ip::tcp::socket peer(io);
  run([&]() -> asio::awaitable<void> { peer = co_await server.async_accept(asio::use_awaitable); }());
  // The destination side lists the flow while it runs.
  ASSERT_EQ(entries->list().size(), 1u);
  EXPECT_EQ(entries->list()[0].state, int32_t(pb::api::instance::TcpProxyEntryState::Connected));
  EXPECT_EQ(entries->list()[0].transport_type, int32_t(pb::api::instance::TcpProxyEntryTransportType::Kcp));

  const std::string up = "from the client", down = "from the server";
  ASSERT_TRUE(run((*stream)->write_all(std::span(reinterpret_cast<const uint8_t*>(up.data()), up.size()))));
  std::string got(up.size(), '\0');
  run(asio::async_read(peer, asio::buffer(got), asio::use_awaitable));
  EXPECT_EQ(got, up);
  run(asio::async_write(peer, asio::buffer(down), asio::use_awaitable));
  peer.shutdown(ip::tcp::socket::shutdown_send);
  std::string back;
  for (;;) {
    std::array<uint8_t, 64> buf{};
    auto n = run((*stream)->read_some(buf));
    ASSERT_TRUE(n);
    if (*n == 0) break;
    back.append(buf.begin(), buf.begin() + *n);
  }
  EXPECT_EQ(back, down);
  ASSERT_TRUE(run((*stream)->shutdown_send()));
  while (!served) io.run_one();
  EXPECT_TRUE(*served) << served->error().full_text();
  EXPECT_TRUE(entries->list().empty());
}

TEST_F(KcpFlowTest, ConnectorRefusesDestinationsItCannotCarry) {
  KcpDstConnector connector(io.get_executor(), src_ep, view, clock);
  const ip::tcp::endpoint client(ip::make_address_v4("10.144.0.2"), 50000);
  auto none = run(connector.connect(client, ip::tcp::endpoint(ip::make_address_v4("10.9.9.9"), 80)));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "no peer found for nat dst: 10.9.9.9:80");
  auto v6 = run(connector.connect(client, ip::tcp::endpoint(ip::make_address("fd00::1"), 80)));
  ASSERT_FALSE(v6);
  EXPECT_EQ(v6.error().text(), "ipv6 is not supported");
}

TEST_F(KcpFlowTest, DestinationSideRefusesFlowsWithoutAUsableDestination) {
  struct Case {
    const char* name;
    std::vector<uint8_t> conn_data;
    std::string error_prefix;
  };
  pb::peer_rpc::KcpConnData no_dst;
  no_dst.src = proto::socket_addr_to_pb(proto::SocketAddress(ip::make_address_v4("10.144.0.2"), 1));
  pb::peer_rpc::KcpConnData no_ip;
  no_ip.dst.emplace().port = 80;  // a destination without an address is not 0.0.0.0
  const auto client = proto::socket_addr_to_pb(proto::SocketAddress(ip::make_address_v4("10.144.0.2"), 1));
  pb::peer_rpc::KcpConnData elsewhere;
  elsewhere.src = client;
  elsewhere.dst = proto::socket_addr_to_pb(proto::SocketAddress(ip::make_address_v4("8.8.8.8"), 80));
  // The sender (peer 1) names another member's address as its client.
  pb::peer_rpc::KcpConnData spoofed;
  spoofed.src = proto::socket_addr_to_pb(proto::SocketAddress(ip::make_address_v4("10.144.0.5"), 1));
  spoofed.dst = proto::socket_addr_to_pb(proto::SocketAddress(ip::make_address_v4("10.144.0.1"), server.local_endpoint().port()));
  pb::peer_rpc::KcpConnData own_port;
  own_port.src = client;
  own_port.dst = proto::socket_addr_to_pb(proto::SocketAddress(ip::make_address_v4("10.144.0.1"), 22));
  pb::peer_rpc::KcpConnData no_src;
  no_src.dst = spoofed.dst;
  const std::vector<Case> cases = {
      {"empty", {}, "failed to get dst socket from kcp conn data: "},
      {"no dst", proto::encode_to_vec(no_dst), "failed to get dst socket from kcp conn data: "},
      {"dst without address", proto::encode_to_vec(no_ip), "failed to get dst socket from kcp conn data: "},
      {"garbage", {0xFF, 0xFF, 0xFF}, "failed to decode kcp conn data: "},
      {"not proxied here", proto::encode_to_vec(elsewhere), "dst socket 8.8.8.8:80 is not proxied"},
      {"another member's client", proto::encode_to_vec(spoofed), "src 10.144.0.5 is not an address of peer 1"},
      {"no client", proto::encode_to_vec(no_src), "src 0.0.0.0 is not an address of peer 1"},
      {"own port not allowed", proto::encode_to_vec(own_port), "dst socket 10.144.0.1:22 refused: own_address"},
  };
  for (const auto& c : cases) {
    std::optional<Result<void>> served;
    auto serve = [&]() -> asio::awaitable<void> {
      auto id = co_await dst_ep->accept();
      if (!id) co_return;
      served = co_await handle_one_in_stream(std::move(*kcp_endpoint::KcpStream::create(*dst_ep, *id)), context());
    };
    ::tessarin::test::start(io, serve);
    auto id = run(src_ep->connect(std::chrono::seconds(10), 1, 2, tunnel::Bytes::copy_from(c.conn_data)));
    ASSERT_TRUE(id) << c.name;
    while (!served) io.run_one();
    ASSERT_FALSE(*served) << c.name;
    EXPECT_TRUE(served->error().full_text().starts_with(c.error_prefix)) << c.name << ": " << served->error().full_text();
    EXPECT_TRUE(entries->list().empty()) << c.name;
  }
  EXPECT_EQ(drops->get(GatewayDrop::ForeignSource), 2u);
  EXPECT_EQ(drops->get(Refusal::OwnAddress), 1u);
  EXPECT_EQ(drops->get(Refusal::NotProxied), 1u);
  EXPECT_EQ(drops->get(GatewayDrop::Malformed), 4u);
}

}  // namespace
}  // namespace tessarin::gateway
