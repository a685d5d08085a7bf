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
#include "tunnel/packet/packet.h"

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
  bool is_host_address(const boost::asio::ip::address& ip) const override { return host.contains(ip.to_string()); }
  bool forwards_to(const boost::asio::ip::address& ip) const override {
    return ip.to_string().starts_with(proxied_prefix);
  }

  std::map<uint32_t, std::vector<std::string>> groups = {{kDbPeer, {"db"}}};
  std::set<std::string> own = {"10.0.0.1", "fd00::1"};
  std::set<std::string> host = {"192.168.1.5", "10.0.0.255"};  // an underlay address, the virtual broadcast
  std::string proxied_prefix = "192.168.7.";                    // a proxied subnet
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

// From the mesh, a packet is for this node when it is for any of the host's
// addresses, not only the virtual one; what the node neither owns nor passes
// on is dropped before the host could route it.
TEST_F(FilterTest, ChainOfAReceivedPacketFollowsItsDestination) {
  filter->reload_rules(make_acl({make_chain(ChainType::Inbound, Action::Drop, {}),
                                 make_chain(ChainType::Forward, Action::Allow, {})}));
  struct Case {
    std::string dst;
    std::optional<AclDropReason> drop;
  };
  const Case cases[] = {
      {"10.0.0.1", AclDropReason::DefaultDrop},       // the virtual address
      {"192.168.1.5", AclDropReason::DefaultDrop},    // an underlay address of the host
      {"10.0.0.255", AclDropReason::DefaultDrop},     // the virtual network's broadcast
      {"255.255.255.255", AclDropReason::DefaultDrop},
      {"224.0.0.251", AclDropReason::DefaultDrop},
      {"192.168.7.9", std::nullopt},                  // a proxied subnet
      {"8.8.8.8", AclDropReason::NotForThisNode},
      {"fd00::1", AclDropReason::DefaultDrop},
      {"ff02::fb", AclDropReason::DefaultDrop},
      {"fd00::99", AclDropReason::NotForThisNode},
  };
  for (const auto& c : cases) {
    const bool v6 = c.dst.find(':') != std::string::npos;
    const testing::PacketShape icmp{
        .src = v6 ? "fd00::2" : "10.0.0.2", .dst = c.dst, .protocol = uint8_t(v6 ? 58 : 1), .transport_len = 8};
    EXPECT_EQ(receive(icmp).drop, c.drop) << c.dst;
  }
  EXPECT_EQ(filter->drops(AclDropReason::NotForThisNode), 2u);
  EXPECT_EQ(count(AclStatKey::ForwardPacketsTotal), 1u);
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

// A port rule must see every packet of a TCP datagram: whole, in fragments
// (later ones before or after their first), or with its ports cut off. Each
// case runs, on a fresh filter, under rule sets that all admit TCP to 5301
// only; packets come from 10.0.0.2 (fd00::2) to this node.
struct FragmentStep {
  testing::PacketShape shape;
  bool passes;
};
struct FragmentCase {
  std::string name;
  std::vector<FragmentStep> steps;
};

testing::PacketShape to_node(uint16_t dport, bool v6 = false) {
  return {.src = v6 ? "fd00::2" : "10.0.0.2", .dst = v6 ? "fd00::1" : "10.0.0.1", .dst_port = dport};
}
testing::PacketShape first_fragment(testing::PacketShape s, size_t tcp_bytes, uint32_t id) {
  s.transport_len = tcp_bytes;
  s.more_fragments = true;
  s.fragment_id = id;
  if (s.src.find(':') != std::string::npos) s.v6_extensions = {{44, 8}};
  return s;
}
testing::PacketShape later_fragment(testing::PacketShape s, uint32_t id, uint16_t offset = 1) {
  s.transport_len = 16;
  s.fragment_id = id;
  if (s.src.find(':') != std::string::npos) {
    s.v6_extensions = {{44, 8}};
    s.v6_fragment_offset = offset;
  } else {
    s.v4_fragment_offset = offset;
  }
  return s;
}

TEST(FilterFragments, PortRulesHoldForEveryPieceOfADatagram) {
  auto allow_5301 = make_rule("tcp_whitelist", 1000, Action::Allow, Protocol::Tcp);
  allow_5301.ports = {"5301"};
  allow_5301.stateful = true;
  auto deny_other = make_rule("tcp_whitelist_deny_other", 0, Action::Drop, Protocol::Tcp);
  deny_other.ports = {"0-65535"};
  auto deny_5302 = make_rule("deny_5302", 10, Action::Drop, Protocol::Tcp);
  deny_5302.ports = {"5302"};
  const std::vector<std::pair<std::string, pb::acl::Acl>> rule_sets = {
      {"whitelist", make_acl({make_chain(ChainType::Inbound, Action::Allow, {allow_5301, deny_other})})},
      {"default_drop", make_acl({make_chain(ChainType::Inbound, Action::Drop, {allow_5301})})},
      {"deny_one_port", make_acl({make_chain(ChainType::Inbound, Action::Allow, {deny_5302})})},
  };

  const auto v4 = to_node(5302);
  const auto v6 = to_node(5302, true);
  const auto cut_to = [](testing::PacketShape s, size_t len) {
    s.transport_len = len;
    return s;
  };
  const auto with_src = [](testing::PacketShape s, std::string src) {
    s.src = std::move(src);
    return s;
  };
  const FragmentCase cases[] = {
      {"whole_to_5301", {{to_node(5301), true}}},
      {"whole_to_5302", {{v4, false}}},
      {"whole_with_ports_cut_off", {{cut_to(to_node(5301), 2), false}}},
      {"first_8_bytes_to_5302", {{first_fragment(v4, 8, 1), false}, {later_fragment(v4, 1), false}}},
      {"first_8_bytes_to_5301",
       {{first_fragment(to_node(5301), 8, 1), true}, {later_fragment(to_node(5301), 1), true}}},
      {"first_4_bytes_to_5302", {{first_fragment(v4, 4, 1), false}, {later_fragment(v4, 1), false}}},
      {"first_4_bytes_to_5301",
       {{first_fragment(to_node(5301), 4, 1), true}, {later_fragment(to_node(5301), 1), true}}},
      // The destination port is in the second fragment: unreadable in the first.
      {"first_2_bytes", {{first_fragment(to_node(5301), 2, 1), false}, {later_fragment(v4, 1), false}}},
      {"later_before_its_first",
       {{later_fragment(v4, 1, 2), false},
        {first_fragment(to_node(5301), 8, 1), true},
        {later_fragment(to_node(5301), 1, 2), true}}},
      {"later_of_another_datagram",
       {{first_fragment(to_node(5301), 8, 1), true}, {later_fragment(to_node(5301), 2), false}}},
      {"later_from_another_source",
       {{first_fragment(to_node(5301), 8, 1), true}, {later_fragment(with_src(v4, "10.0.0.3"), 1), false}}},
      // A second first piece to a closed port taints the datagram.
      {"first_again_to_5302",
       {{first_fragment(to_node(5301), 8, 1), true},
        {first_fragment(v4, 8, 1), false},
        {later_fragment(v4, 1), false}}},
      {"v6_whole_to_5302", {{v6, false}}},
      {"v6_first_8_bytes_to_5302",
       {{first_fragment(v6, 8, 0x10000), false}, {later_fragment(v6, 0x10000), false}}},
      {"v6_first_8_bytes_to_5301",
       {{first_fragment(to_node(5301, true), 8, 0x10000), true}, {later_fragment(to_node(5301, true), 0x10000), true}}},
      {"v6_first_2_bytes", {{first_fragment(v6, 2, 5), false}, {later_fragment(v6, 5), false}}},
      {"v6_later_before_its_first", {{later_fragment(v6, 5), false}}},
  };

  constexpr uint8_t kDataType = static_cast<uint8_t>(tunnel::PacketType::Data);
  for (const auto& [set_name, acl] : rule_sets) {
    for (const auto& c : cases) {
      boost::asio::io_context io;
      auto clock = std::make_shared<async::FakeClock>();
      AclFilter filter(io.get_executor(), clock);
      FakePeers peers;
      filter.reload_rules(acl);
      for (size_t i = 0; i < c.steps.size(); ++i) {
        const auto v = filter.check_received(make_packet(c.steps[i].shape),
                                             {.packet_type = kDataType, .from_peer_id = kPeer, .to_peer_id = kSelf},
                                             peers);
        EXPECT_EQ(v.passed(), c.steps[i].passes) << set_name << " / " << c.name << " step " << i;
      }
      filter.stop();
    }
  }
}

TEST_F(FilterTest, LaterFragmentsFollowTheirFirstForAMinuteOnly) {
  auto ssh = make_rule("ssh", 10, Action::Allow, Protocol::Tcp);
  ssh.ports = {"22"};
  filter->reload_rules(make_acl({make_chain(ChainType::Inbound, Action::Drop, {ssh})}));
  EXPECT_TRUE(receive(first_fragment(to_node(22), 8, 3)).passed());
  clock->advance(AclFilter::kFragmentVerdictIdle - 1s);
  EXPECT_TRUE(receive(later_fragment(to_node(22), 3)).passed());
  clock->advance(1s);
  EXPECT_EQ(receive(later_fragment(to_node(22), 3, 2)).drop, AclDropReason::FragmentWithoutFirst);
  EXPECT_EQ(receive(first_fragment(to_node(22), 2, 4)).drop, AclDropReason::Unreadable);
  // Outbound pieces follow their first too.
  filter->reload_rules(make_acl({make_chain(ChainType::Outbound, Action::Drop, {ssh})}));
  const auto out = testing::PacketShape{.src = "10.0.0.1", .dst = "10.0.0.2", .dst_port = 22};
  EXPECT_TRUE(send(first_fragment(out, 8, 3)).passed());
  EXPECT_TRUE(send(later_fragment(out, 3)).passed());
  auto other = out;
  other.dst_port = 23;
  EXPECT_FALSE(send(first_fragment(other, 8, 4)).passed());
  EXPECT_FALSE(send(later_fragment(other, 4)).passed());
}

TEST_F(FilterTest, FragmentVerdictsAreBounded) {
  auto ssh = make_rule("ssh", 10, Action::Allow, Protocol::Tcp);
  ssh.ports = {"22"};
  filter->reload_rules(make_acl({make_chain(ChainType::Inbound, Action::Drop, {ssh})}));
  for (uint32_t id = 0; id < AclFilter::kFragmentVerdictsMax + 10; ++id) {
    EXPECT_TRUE(receive(first_fragment(to_node(22), 8, id)).passed()) << id;
  }
  EXPECT_LE(filter->fragment_verdicts(), AclFilter::kFragmentVerdictsMax);
  // A datagram whose verdict found no room loses its later pieces.
  EXPECT_FALSE(receive(later_fragment(to_node(22), AclFilter::kFragmentVerdictsMax + 5)).passed());
  // Once the old verdicts expire there is room again.
  clock->advance(AclFilter::kFragmentVerdictIdle);
  EXPECT_TRUE(receive(first_fragment(to_node(22), 8, 60000)).passed());
  EXPECT_TRUE(receive(later_fragment(to_node(22), 60000)).passed());
  EXPECT_EQ(filter->fragment_verdicts(), 1u);
}

}  // namespace
}  // namespace tessarin::acl
