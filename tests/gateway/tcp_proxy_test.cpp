// The TCP proxy's two rewrites (a peer's segment toward the listener, the
// listener's segment back as if from the addressed host) and what it refuses
// to take: foreign sources, another peer's flow, the exit route on a node
// that is not an exit node, the node's own service ports, flows past a
// peer's cap.
#include <gtest/gtest.h>

#include "base/byte_order.h"
#include "base/checksum.h"
#include "gateway/fake_host.h"
#include "gateway/tcp_proxy.h"
#include "platform/tun_offload.h"
#include "proto/convert.h"
#include "support/co_run.h"

namespace tessarin::gateway {
namespace {

namespace ip = boost::asio::ip;
using tunnel::PeerFlags;
constexpr uint8_t kSyn = 0x02, kAck = 0x10;

config::ProxyNetworkConfig mapped(const char* cidr, const char* to) {
  config::ProxyNetworkConfig c;
  c.cidr = ip::make_network_v4(cidr);
  c.mapped_cidr = ip::make_network_v4(to);
  return c;
}

struct TcpProxyTest : ::testing::Test {
  boost::asio::io_context io;
  std::shared_ptr<async::FakeClock> clock = std::make_shared<async::FakeClock>();
  std::shared_ptr<fake::FakeHost> host = std::make_shared<fake::FakeHost>(clock);
  std::shared_ptr<CidrSet> cidrs = std::make_shared<CidrSet>();
  std::shared_ptr<TcpProxy> proxy;

  void SetUp() override {
    // The listener binds to the virtual address: loopback stands in for it.
    host->vip = ip::make_network_v4("127.0.0.1/8");
    host->own(7, "10.144.0.2");
    host->own(9, "10.144.0.3");
    host->host_addresses = {ip::make_address_v4("192.168.1.1").to_uint()};
    host->service_ports = {{11010, false}};
    cidrs->apply({mapped("192.168.1.0/24", "10.1.2.0/24")});
  }
  void TearDown() override {
    if (proxy) proxy->stop();
    ::tessarin::test::drain(io);
  }

  void start(GatewayOptions options = {}) {
    proxy = std::make_shared<TcpProxy>(io.get_executor(), host, cidrs, options);
    ASSERT_TRUE(proxy->start());
  }

  std::optional<tunnel::ZCPacket> from_peer(uint32_t peer, const std::vector<uint8_t>& ip, uint8_t flags = 0) {
    return ::tessarin::test::run_until_done(io, proxy->try_process_packet_from_peer(fake::peer_packet(peer, 1, ip, flags)));
  }
};

TEST_F(TcpProxyTest, RewritesTowardTheListenerAndBackFromTheAddressedHost) {
  start();
  const auto listener = *proxy->listener();
  // On the virtual address only, never on every interface.
  EXPECT_EQ(listener.address().to_string(), host->vip->address().to_string());
  auto out = from_peer(7, fake::tcp_packet("10.144.0.2", 40000, "10.1.2.7", 80, kSyn));
  ASSERT_TRUE(out);
  auto seg = parse_tcp(out->payload());
  ASSERT_TRUE(seg);
  EXPECT_EQ(seg->dst, listener.address().to_v4());
  EXPECT_EQ(seg->dport, listener.port());
  EXPECT_EQ(seg->src.to_string(), "10.144.0.2");
  EXPECT_EQ(seg->sport, 40000);
  EXPECT_TRUE(test::ipv4_checksums_ok(out->payload()));

  const auto listed = proxy->list_entries();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(proto::socket_addr_from_pb(*listed[0].dst).address().to_string(), "192.168.1.7");
  EXPECT_EQ(listed[0].state, int32_t(TcpState::SynReceived));

  // The listener's answer leaves as if the addressed host had sent it.
  auto back = fake::peer_packet(1, 0,
                                fake::tcp_packet(listener.address().to_string().c_str(), listener.port(),
                                                 "10.144.0.2", 40000, kSyn | kAck));
  EXPECT_TRUE(::tessarin::test::run_until_done(io, proxy->try_process_packet_from_nic(back)));
  seg = parse_tcp(back.payload());
  EXPECT_EQ(seg->src.to_string(), "10.1.2.7");
  EXPECT_EQ(seg->sport, 80);
  EXPECT_EQ(seg->dst.to_string(), "10.144.0.2");
  EXPECT_TRUE(back.try_peer_manager_header()->is_no_proxy());
  EXPECT_TRUE(test::ipv4_checksums_ok(back.payload()));

  // Later segments of the flow follow it.
  out = from_peer(7, fake::tcp_packet("10.144.0.2", 40000, "10.1.2.7", 80, kAck));
  ASSERT_TRUE(out);
  EXPECT_EQ(parse_tcp(out->payload())->dport, listener.port());

  // A segment of the listener for no flow is left alone.
  auto stray = fake::peer_packet(1, 0,
                                 fake::tcp_packet(listener.address().to_string().c_str(), listener.port(),
                                                  "10.144.0.9", 1234, kAck));
  EXPECT_FALSE(::tessarin::test::run_until_done(io, proxy->try_process_packet_from_nic(stray)));
}

// Dropped while its accept loop waits: the loop holds the proxy only weakly.
TEST_F(TcpProxyTest, GoesWithItsLastOwnerWhileTheListenerWaits) {
  start();
  ASSERT_TRUE(proxy->listener());
  ::tessarin::test::drain(io);
  const std::weak_ptr<TcpProxy> weak = proxy;
  proxy.reset();
  EXPECT_TRUE(weak.expired());
}

// A node that takes its address later (DHCP) or changes it: the listener is
// bound once the address is there, bound again when it changes, and the
// rewrite always aims at the current one.
TEST_F(TcpProxyTest, TheListenerFollowsTheNodesAddress) {
  host->vip.reset();
  start();
  EXPECT_FALSE(proxy->listener());
  auto syn = [&](uint16_t sport) { return from_peer(7, fake::tcp_packet("10.144.0.2", sport, "10.1.2.7", 80, kSyn)); };
  auto untouched = syn(40000);
  ASSERT_TRUE(untouched);
  EXPECT_EQ(parse_tcp(untouched->payload())->dst.to_string(), "10.1.2.7") << "no listener yet: left alone";

  auto settle = [&] {
    clock->advance(TcpProxy::kAddressCheck);
    io.restart();
    io.poll();
  };
  for (const char* vip : {"127.0.0.1/8", "127.0.0.2/8"}) {
    host->vip = ip::make_network_v4(vip);
    settle();
    const auto listener = proxy->listener();
    ASSERT_TRUE(listener) << vip;
    EXPECT_EQ(listener->address().to_v4(), host->vip->address());
    auto out = syn(uint16_t(40001 + listener->address().to_v4().to_bytes()[3]));
    ASSERT_TRUE(out);
    EXPECT_EQ(parse_tcp(out->payload())->dst, host->vip->address());
    EXPECT_EQ(parse_tcp(out->payload())->dport, listener->port());
    // And the listener is really there.
    ip::tcp::socket c(io);
    boost::system::error_code ec;
    c.connect(*listener, ec);
    EXPECT_FALSE(ec) << vip << ": " << ec.message();
  }
  host->vip.reset();
  settle();
  EXPECT_FALSE(proxy->listener());
}

TEST_F(TcpProxyTest, WhatItRefusesOrLeavesAlone) {
  start();
  const auto listener_port = proxy->listener()->port();
  struct Case {
    const char* name;
    uint32_t peer;
    std::vector<uint8_t> ip;
    uint8_t flags;
    bool exit_node;
    enum { Passed, Dropped, Steered } want;
  };
  const Case cases[] = {
      {"not proxied", 7, fake::tcp_packet("10.144.0.2", 1, "8.8.8.8", 53, kSyn), 0, false, Case::Passed},
      {"exit route asked, not an exit node", 7, fake::tcp_packet("10.144.0.2", 2, "8.8.8.8", 53, kSyn),
       PeerFlags::kExitNode, false, Case::Passed},
      {"exit route of an exit node", 7, fake::tcp_packet("10.144.0.2", 3, "8.8.8.8", 53, kSyn),
       PeerFlags::kExitNode, true, Case::Steered},
      {"no_proxy", 7, fake::tcp_packet("10.144.0.2", 4, "10.1.2.7", 80, kSyn), PeerFlags::kNoProxy, false,
       Case::Passed},
      {"source not the sender's", 9, fake::tcp_packet("10.144.0.2", 5, "10.1.2.7", 80, kSyn), 0, false,
       Case::Dropped},
      {"node's service port on its LAN address", 7, fake::tcp_packet("10.144.0.2", 6, "10.1.2.1", 11010, kSyn), 0,
       false, Case::Dropped},
      {"node's other ports on its LAN address", 7, fake::tcp_packet("10.144.0.2", 7, "10.1.2.1", 22, kSyn), 0,
       false, Case::Dropped},
      {"directed broadcast", 7, fake::tcp_packet("10.144.0.2", 8, "10.1.2.255", 80, kSyn), 0, false,
       Case::Dropped},
      {"exit route to loopback", 7, fake::tcp_packet("10.144.0.2", 9, "127.0.0.1", 22, kSyn),
       PeerFlags::kExitNode, true, Case::Dropped},
      {"not a SYN, no flow", 7, fake::tcp_packet("10.144.0.2", 10, "10.1.2.7", 80, kAck), 0, false, Case::Passed},
  };
  for (const auto& c : cases) {
    host->exit = c.exit_node;
    auto out = from_peer(c.peer, c.ip, c.flags);
    switch (c.want) {
      case Case::Passed:
        ASSERT_TRUE(out) << c.name;
        EXPECT_TRUE(std::equal(c.ip.begin(), c.ip.end(), out->payload().begin(), out->payload().end())) << c.name;
        break;
      case Case::Dropped: EXPECT_FALSE(out) << c.name; break;
      case Case::Steered:
        ASSERT_TRUE(out) << c.name;
        EXPECT_EQ(parse_tcp(out->payload())->dport, listener_port) << c.name;
        break;
    }
  }
  EXPECT_EQ(proxy->drops().get(GatewayDrop::ForeignSource), 1u);
  EXPECT_EQ(proxy->drops().get(Refusal::ServicePort), 1u);
  EXPECT_EQ(proxy->drops().get(Refusal::OwnAddress), 1u);
  EXPECT_EQ(proxy->drops().get(Refusal::ForbiddenAddress), 2u);
  EXPECT_EQ(proxy->flows(), 1u);  // the exit-route flow only
}

TEST_F(TcpProxyTest, AFlowBelongsToThePeerThatOpenedIt) {
  start();
  host->own(9, "10.144.0.2");  // both claim the address: the flow still has one owner
  ASSERT_TRUE(from_peer(7, fake::tcp_packet("10.144.0.2", 40000, "10.1.2.7", 80, kSyn)));
  EXPECT_FALSE(from_peer(9, fake::tcp_packet("10.144.0.2", 40000, "10.1.2.7", 80, kAck)));
  EXPECT_FALSE(from_peer(9, fake::tcp_packet("10.144.0.2", 40000, "10.1.2.8", 80, kSyn)));
  EXPECT_EQ(proxy->drops().get(GatewayDrop::OtherPeerFlow), 2u);
  const auto listed = proxy->list_entries();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(proto::socket_addr_from_pb(*listed[0].dst).address().to_string(), "192.168.1.7");
}

TEST_F(TcpProxyTest, NewFlowsAreCappedPerPeerAndSweptWhenNeverAccepted) {
  start(GatewayOptions{.tcp_caps = {.per_peer = 2, .total = 3}});
  EXPECT_TRUE(from_peer(7, fake::tcp_packet("10.144.0.2", 1, "10.1.2.7", 80, kSyn)));
  EXPECT_TRUE(from_peer(7, fake::tcp_packet("10.144.0.2", 2, "10.1.2.7", 80, kSyn)));
  // A retransmitted SYN is no new flow.
  EXPECT_TRUE(from_peer(7, fake::tcp_packet("10.144.0.2", 2, "10.1.2.7", 80, kSyn)));
  EXPECT_FALSE(from_peer(7, fake::tcp_packet("10.144.0.2", 3, "10.1.2.7", 80, kSyn)));
  EXPECT_TRUE(from_peer(9, fake::tcp_packet("10.144.0.3", 1, "10.1.2.7", 80, kSyn)));
  EXPECT_FALSE(from_peer(9, fake::tcp_packet("10.144.0.3", 2, "10.1.2.7", 80, kSyn)));  // the proxy's cap
  EXPECT_EQ(proxy->drops().get(GatewayDrop::OverCap), 2u);

  clock->advance(TcpProxy::kSynTimeout);
  EXPECT_EQ(proxy->sweep_syn(), 0u);  // exactly 30 s old stays
  clock->advance(std::chrono::seconds(1));
  EXPECT_EQ(proxy->sweep_syn(), 3u);
  EXPECT_TRUE(from_peer(7, fake::tcp_packet("10.144.0.2", 3, "10.1.2.7", 80, kSyn)));
}

// A TCP super-packet as it crosses the mesh (the IP packet, then its offload
// header): `count` full segments of one flow coalesced, checksum left to
// the kernel.
std::vector<uint8_t> super_packet(const char* src, uint16_t sport, const char* dst, uint16_t dport, uint8_t flags,
                                  size_t count = 3) {
  using platform::kVnetHdrSize;
  const std::string data(1000, 'x');
  std::vector<std::vector<uint8_t>> segs;
  for (size_t i = 0; i < count; ++i) {
    segs.push_back(fake::tcp_segment(src, sport, dst, dport, flags, uint32_t(1 + i * data.size()), 1, data));
  }
  std::vector<std::span<const uint8_t>> spans(segs.begin(), segs.end());
  platform::TunSegments frames;
  platform::coalesce_tun_packets(spans, frames);
  EXPECT_EQ(frames.segments.size(), 1u);
  const auto frame = std::span<const uint8_t>(frames.out).subspan(frames.segments[0].first, frames.segments[0].second);
  std::vector<uint8_t> out(frame.begin() + kVnetHdrSize, frame.end());
  out.resize(out.size() + kVnetHdrSize);
  platform::store_vnet_hdr_le(out.data() + out.size() - kVnetHdrSize, platform::load_vnet_hdr(frame.data()));
  return out;
}

tunnel::ZCPacket super_peer_packet(uint32_t from, uint32_t to, const std::vector<uint8_t>& payload) {
  auto p = fake::peer_packet(from, to, payload);
  p.mut_peer_manager_header()->set_packet_type(tunnel::PacketType::DataGso);
  return p;
}

// What the far kernel expects in the checksum field of a super-packet: the
// sum of the pseudo-header over the whole TCP length.
uint16_t partial_sum(std::span<const uint8_t> ip) {
  const size_t ihl = size_t(ip[0] & 0x0F) * 4;
  uint8_t pseudo[12] = {};
  std::memcpy(pseudo, ip.data() + 12, 8);
  pseudo[9] = 6;
  store_u16_be(pseudo + 10, uint16_t(load_u16_be(ip.data() + 2) - ihl));
  return ones_sum(pseudo);
}

// Cut as the far adapter would; every segment's checksums must verify.
std::vector<std::vector<uint8_t>> cut(std::span<const uint8_t> payload) {
  using platform::kVnetHdrSize;
  const auto ip = payload.first(payload.size() - kVnetHdrSize);
  const auto h = platform::load_vnet_hdr_le(ip.data() + ip.size());
  EXPECT_TRUE(platform::valid_super_packet(h, ip));
  platform::TunSegments into;
  EXPECT_TRUE(platform::split_tun_packet(h, ip, into));
  std::vector<std::vector<uint8_t>> out;
  for (const auto& [at, len] : into.segments) out.emplace_back(into.out.begin() + long(at), into.out.begin() + long(at + len));
  return out;
}

// A flow's segments that the sender's kernel coalesced must reach the
// listener too (else the node's own kernel drops them as not its own), with
// the partial checksum moved along with the addresses, both ways.
TEST_F(TcpProxyTest, SuperPacketsOfAFlowAreRewrittenInPlaceBothWays) {
  start();
  const auto listener = *proxy->listener();
  ASSERT_TRUE(from_peer(7, fake::tcp_packet("10.144.0.2", 40000, "10.1.2.7", 80, kSyn)));

  auto out = ::tessarin::test::run_until_done(
      io, proxy->try_process_packet_from_peer(super_peer_packet(7, 1, super_packet("10.144.0.2", 40000, "10.1.2.7", 80, kAck))));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->try_peer_manager_header()->packet_type(), uint8_t(tunnel::PacketType::DataGso));
  const auto ip = out->payload().first(out->payload().size() - platform::kVnetHdrSize);
  EXPECT_EQ(load_u16_be(ip.data() + 36), partial_sum(ip));
  const auto segs = cut(out->payload());
  ASSERT_EQ(segs.size(), 3u);
  for (const auto& s : segs) {
    const auto seg = parse_tcp(s);
    ASSERT_TRUE(seg);
    EXPECT_EQ(seg->dst, listener.address().to_v4());
    EXPECT_EQ(seg->dport, listener.port());
    EXPECT_EQ(seg->src.to_string(), "10.144.0.2");
    EXPECT_TRUE(test::ipv4_checksums_ok(s));
  }

  // The listener's coalesced answer leaves as if the addressed host sent it.
  auto back = super_peer_packet(1, 0, super_packet(listener.address().to_string().c_str(), listener.port(),
                                                   "10.144.0.2", 40000, kAck));
  EXPECT_TRUE(::tessarin::test::run_until_done(io, proxy->try_process_packet_from_nic(back)));
  const auto bip = back.payload().first(back.payload().size() - platform::kVnetHdrSize);
  EXPECT_EQ(load_u16_be(bip.data() + 36), partial_sum(bip));
  for (const auto& s : cut(back.payload())) {
    const auto seg = parse_tcp(s);
    ASSERT_TRUE(seg);
    EXPECT_EQ(seg->src.to_string(), "10.1.2.7");
    EXPECT_EQ(seg->sport, 80);
    EXPECT_TRUE(test::ipv4_checksums_ok(s));
  }
}

TEST_F(TcpProxyTest, SuperPacketsThatOpenAFlowOrDoNotHoldAreDropped) {
  start();
  ASSERT_TRUE(from_peer(7, fake::tcp_packet("10.144.0.2", 40000, "10.1.2.7", 80, kSyn)));
  auto syn = super_packet("10.144.0.2", 40001, "10.1.2.7", 80, kAck);
  syn[20 + 13] = kSyn;
  auto broken = super_packet("10.144.0.2", 40000, "10.1.2.7", 80, kAck);
  broken[broken.size() - platform::kVnetHdrSize + 1] = 0;  // no segmentation type
  const std::vector<uint8_t> cases[] = {syn, broken};
  for (const auto& c : cases) {
    EXPECT_FALSE(::tessarin::test::run_until_done(io, proxy->try_process_packet_from_peer(super_peer_packet(7, 1, c))));
  }
  EXPECT_EQ(proxy->drops().get(GatewayDrop::Malformed), 2u);
  EXPECT_EQ(proxy->flows(), 1u);
}

}  // namespace
}  // namespace tessarin::gateway
