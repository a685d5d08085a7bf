// The filter around the processor: which chain judges a packet, replies to
// this node's own traffic, destination groups on the way out, packets it
// cannot read, the verdict counters and what a reload keeps.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include <boost/asio/io_context.hpp>

#include "acl/filter.h"
#include "acl_builders.h"
#include "packets.h"
#include "tunnel/packet.h"

namespace tessarin::acl {
namespace {

using namespace std::chrono_literals;
using testing::make_acl;
using testing::make_chain;
using testing::make_packet;
using testing::make_rule;

constexpr uint8_t kData = static_cast<uint8_t>(tunnel::PacketType::Data);
constexpr uint32_t kSelf = 1;
constexpr uint32_t kPeer = 2;
constexpr uint32_t kDbPeer = 7;

class FakePeers final : public AclPeerView {
 public:
  GroupList peer_groups(uint32_t peer_id) const override {
    auto it = groups.find(peer_id);
    if (it == groups.end()) return no_groups();
    return std::make_shared<const std::vector<std::string>>(it->second);
  }
  bool is_own_address(const boost::asio::ip::address& ip) const override { return own.contains(ip.to_string()); }

  std::map<uint32_t, std::vector<std::string>> groups = {{kDbPeer, {"db"}}};
  std::set<std::string> own = {"10.0.0.1", "fd00::1"};
};

struct FilterTest : ::testing::Test {
  boost::asio::io_context io;
  std::shared_ptr<async::FakeClock> clock = std::make_shared<async::FakeClock>();
  std::shared_ptr<AclFilter> filter = std::make_shared<AclFilter>(io.get_executor(), clock);
  FakePeers peers;

  // This node is 10.0.0.1; the peer 10.0.0.2.
  AclVerdict send(testing::PacketShape s, uint32_t to = kPeer) {
    return filter->check_outbound(make_packet(s), {.packet_type = kData, .from_peer_id = kSelf, .to_peer_id = to},
                                  peers);
  }
  AclVerdict receive(testing::PacketShape s, uint8_t type = kData) {
    return filter->check_received(make_packet(s), {.packet_type = type, .from_peer_id = kPeer, .to_peer_id = kSelf},
                                  peers);
  }
  uint64_t count(AclStatKey k) { return filter->processor()->counters().get(k); }
};

const testing::PacketShape kOut{.src = "10.0.0.1", .dst = "10.0.0.2", .src_port = 40000, .dst_port = 22};
const testing::PacketShape kReply{.src = "10.0.0.2", .dst = "10.0.0.1", .src_port = 22, .dst_port = 40000};
const testing::PacketShape kUnsolicited{.src = "10.0.0.2", .dst = "10.0.0.1", .src_port = 22, .dst_port = 40001};

TEST_F(FilterTest, DisabledOrNotDataPassesUncounted) {
  EXPECT_FALSE(filter->enabled());
  EXPECT_TRUE(receive(kUnsolicited).passed());
  EXPECT_TRUE(filter->check_received(std::vector<uint8_t>(3, 0), {.packet_type = kData}, peers).passed());
  filter->reload_rules(make_acl({make_chain(ChainType::Inbound, Action::Drop, {})}));
  EXPECT_TRUE(filter->enabled());
  EXPECT_TRUE(receive(kUnsolicited, static_cast<uint8_t>(tunnel::PacketType::Ping)).passed());
  EXPECT_EQ(count(AclStatKey::PacketsTotal), 0u);
  filter->reload_rules(std::nullopt);
  EXPECT_FALSE(filter->enabled());
  EXPECT_TRUE(receive(kUnsolicited).passed());
}

TEST_F(FilterTest, InboundDefaultDropLetsRepliesToOwnConnectionsIn) {
  filter->reload_rules(make_acl({make_chain(ChainType::Inbound, Action::Drop, {})}));
  EXPECT_EQ(receive(kReply).drop, AclDropReason::DefaultDrop);
  EXPECT_TRUE(send(kOut).passed());
  EXPECT_EQ(filter->allow_records(), 1u);
  EXPECT_TRUE(receive(kReply).passed());
  EXPECT_EQ(receive(kUnsolicited).drop, AclDropReason::DefaultDrop);
  auto udp_reply = kReply;
  udp_reply.protocol = 17;
  udp_reply.transport_len = 8;
  EXPECT_FALSE(receive(udp_reply).passed());  // same ports, other protocol

  EXPECT_EQ(count(AclStatKey::PacketsTotal), 5u);
  EXPECT_EQ(count(AclStatKey::InboundPacketsTotal), 4u);
  EXPECT_EQ(count(AclStatKey::InboundPacketsDropped), 4u);  // the processor's verdict, before the allow record
  EXPECT_EQ(count(AclStatKey::OutboundPacketsAllowed), 1u);
  EXPECT_EQ(count(AclStatKey::PacketsAllowed), 1u);
  EXPECT_EQ(count(AclStatKey::PacketsDropped), 4u);
  EXPECT_EQ(filter->drops(AclDropReason::DefaultDrop), 3u);
}

TEST_F(FilterTest, AllowRecordsExpireAfterThirtyIdleSeconds) {
  filter->reload_rules(make_acl({make_chain(ChainType::Inbound, Action::Drop, {})}));
  EXPECT_TRUE(send(kOut).passed());
  clock->advance(29s);
  EXPECT_TRUE(receive(kReply).passed());  // refreshes the record
  clock->advance(29s);
  EXPECT_EQ(filter->cleanup_allow_records(), 0u);
  clock->advance(1s);
  EXPECT_EQ(filter->cleanup_allow_records(), 1u);
  EXPECT_FALSE(receive(kReply).passed());
}

TEST_F(FilterTest, CleanupTaskRunsOnTheClock) {
  filter->reload_rules(make_acl({make_chain(ChainType::Inbound, Action::Drop, {})}));
  io.poll();
  EXPECT_TRUE(send(kOut).passed());
  clock->advance(AclFilter::kAllowRecordIdle);
  io.poll();
  EXPECT_EQ(filter->allow_records(), 0u);
  filter->stop();
  io.poll();
}

TEST_F(FilterTest, TrafficNotForOwnAddressIsJudgedByTheForwardChain) {
  auto subnet = make_rule("subnet", 10, Action::Drop, Protocol::Tcp);
  subnet.destination_ips = {"192.168.7.0/24"};
  filter->reload_rules(make_acl({make_chain(ChainType::Inbound, Action::Allow, {}),
                                 make_chain(ChainType::Forward, Action::Allow, {subnet})}));
  const testing::PacketShape into_subnet{.src = "10.0.0.2", .dst = "192.168.7.9", .src_port = 5, .dst_port = 80};
  EXPECT_EQ(receive(into_subnet).drop, AclDropReason::RuleDrop);
  EXPECT_EQ(count(AclStatKey::ForwardPacketsDropped), 1u);
  // This node's own connection out of the subnet opens the way back.
  EXPECT_TRUE(send({.src = "192.168.7.9", .dst = "10.0.0.2", .src_port = 80, .dst_port = 5}).passed());
  EXPECT_TRUE(receive(into_subnet).passed());
  // IPv6 to an own address takes the inbound chain.
  EXPECT_TRUE(receive({.src = "fd00::2", .dst = "fd00::1"}).passed());
  EXPECT_EQ(count(AclStatKey::InboundPacketsAllowed), 1u);
}

TEST_F(FilterTest, OutboundRulesSeeTheDestinationPeersGroups) {
  auto no_db = make_rule("no_db", 10, Action::Drop, Protocol::Any);
  no_db.destination_groups = {"db"};
  filter->reload_rules(make_acl({make_chain(ChainType::Outbound, Action::Allow, {no_db})}));
  EXPECT_EQ(send(kOut, kDbPeer).drop, AclDropReason::RuleDrop);
  EXPECT_TRUE(send(kOut, kPeer).passed());
}

// The packet hub's entry points read the peer header and judge with the
// node's view; before a view is set no peer is in a group.
TEST_F(FilterTest, HubChecksJudgeThePeerPacketWithTheNodesView) {
  auto no_db = make_rule("no_db", 10, Action::Drop, Protocol::Any);
  no_db.destination_groups = {"db"};
  filter->reload_rules(make_acl({make_chain(ChainType::Outbound, Action::Allow, {no_db}),
                                 make_chain(ChainType::Forward, Action::Drop, {})}));
  auto peer_packet = [](testing::PacketShape s, uint32_t from, uint32_t to) {
    auto bytes = make_packet(s);
    auto p = tunnel::ZCPacket::new_with_payload(bytes);
    p.fill_peer_manager_hdr(from, to, tunnel::PacketType::Data);
    return p;
  };
  EXPECT_TRUE(filter->pass_outbound(peer_packet(kOut, kSelf, 0), kDbPeer));  // no view: no groups
  // Without a view no address is the node's own: the forward chain drops.
  EXPECT_FALSE(filter->pass_inbound(peer_packet(kUnsolicited, kPeer, kSelf)));

  filter->set_peer_view(std::make_shared<FakePeers>(peers));
  EXPECT_FALSE(filter->pass_outbound(peer_packet(kOut, kSelf, 0), kDbPeer));
  EXPECT_TRUE(filter->pass_outbound(peer_packet(kOut, kSelf, 0), kPeer));
  // Addressed to this node: the inbound chain, which has no rules here.
  EXPECT_TRUE(filter->pass_inbound(peer_packet(kUnsolicited, kPeer, kSelf)));
}

TEST_F(FilterTest, RateLimitedDropsAreToldApart) {
  auto limited = make_rule("limited", 10, Action::Allow, Protocol::Tcp);
  limited.rate_limit = 1;
  limited.burst_limit = 1;
  filter->reload_rules(make_acl({make_chain(ChainType::Inbound, Action::Allow, {limited})}));
  EXPECT_TRUE(receive(kUnsolicited).passed());
  EXPECT_EQ(receive(kUnsolicited).drop, AclDropReason::RateLimited);
}

TEST_F(FilterTest, PacketsWithoutReadableIpHeaderAreDroppedWhenEnabled) {
  filter->reload_rules(make_acl({}));
  const std::vector<std::vector<uint8_t>> bad = {std::vector<uint8_t>(19, 0x45), std::vector<uint8_t>(40, 0x20)};
  for (const auto& b : bad) {
    EXPECT_EQ(filter->check_received(b, {.packet_type = kData}, peers).drop, AclDropReason::Malformed);
    EXPECT_EQ(filter->check_outbound(b, {.packet_type = kData}, peers).drop, AclDropReason::Malformed);
  }
  EXPECT_EQ(filter->drops(AclDropReason::Malformed), 4u);
}

TEST_F(FilterTest, ReloadForgetsAllowRecordsAndKeepsCounters) {
  const auto acl = make_acl({make_chain(ChainType::Inbound, Action::Drop, {})});
  filter->reload_rules(acl);
  EXPECT_TRUE(send(kOut).passed());
  EXPECT_TRUE(receive(kReply).passed());
  const auto before = filter->processor();
  filter->reload_rules(acl);
  EXPECT_NE(filter->processor(), before);
  EXPECT_EQ(filter->allow_records(), 0u);
  EXPECT_FALSE(receive(kReply).passed());
  EXPECT_EQ(count(AclStatKey::PacketsTotal), 3u);
  const auto stats = filter->stats();
  EXPECT_EQ(stats.global.at("PacketsTotal"), 3u);
}

}  // namespace
}  // namespace tessarin::acl
