// The TCP proxy's two rewrites (a peer's segment toward the listener, the
// listener's segment back as if from the addressed host) and what it refuses
// to take: foreign sources, another peer's flow, the exit route on a node
// that is not an exit node, the node's own service ports, flows past a
// peer's cap.
#include <gtest/gtest.h>

#include "gateway/fake_host.h"
#include "gateway/tcp_proxy.h"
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
  EXPECT_TRUE(fake::checksums_ok(out->payload()));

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
  EXPECT_TRUE(fake::checksums_ok(back.payload()));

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

}  // namespace
}  // namespace tessarin::gateway
