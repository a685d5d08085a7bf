// What this node agrees to do for a peer's punch request, and the rules
// every punch connector shares.
#include <gtest/gtest.h>

#include "base/ip_address.h"
#include "connector/udp_hole_punch/clamp.h"
#include "connector/udp_hole_punch/common.h"
#include "proto/convert.h"

namespace tessarin::connector::punch {
namespace {

namespace ip = boost::asio::ip;
using namespace std::chrono_literals;

pb::common::SocketAddr sa(const char* addr, uint32_t port) {
  auto m = proto::socket_addr_to_pb({ip::make_address(addr), 1});
  m.port = port;
  return m;
}

TEST(PunchTarget, OnlyPublicUnicastWithARealPort) {
  struct Case {
    const char* addr;
    uint32_t port;
    bool ok;
  } cases[] = {
      {"11.51.100.12", 4000, true},     {"11.51.100.12", 65535, true},  {"11.51.100.12", 1, true},
      {"11.51.100.12", 0, false},       {"11.51.100.12", 65536, false}, {"11.51.100.12", 65537, false},
      {"127.0.0.1", 4000, false},       {"0.0.0.0", 4000, false},       {"255.255.255.255", 4000, false},
      {"169.254.1.1", 4000, false},     {"10.1.0.2", 4000, false},      {"172.16.0.1", 4000, false},
      {"192.168.1.1", 4000, false},     {"100.64.0.1", 4000, false},    {"239.1.2.3", 4000, false},
      {"240.0.0.1", 4000, false},       {"2001:db8::1", 4000, false},  // IPv6 only where asked for
  };
  for (const auto& c : cases) EXPECT_EQ(punch_target(sa(c.addr, c.port)).has_value(), c.ok) << c.addr << ":" << c.port;
  EXPECT_TRUE(punch_target(sa("2400:1::1", 80), true));
  for (const char* v6 : {"::1", "::", "fe80::1", "fd00::1", "ff02::1", "::ffff:127.0.0.1", "::ffff:10.0.0.1"})
    EXPECT_FALSE(punch_target(sa(v6, 80), true)) << v6;
}

TEST(PunchIps, PublicDeduplicatedAndCapped) {
  std::vector<pb::common::Ipv4Addr> in;
  for (const char* a : {"11.0.0.1", "11.0.0.1", "127.0.0.1", "10.0.0.1", "11.0.0.2", "255.255.255.255", "11.0.0.3",
                        "11.0.0.4", "11.0.0.5", "11.0.0.6"})
    in.push_back(proto::ipv4_addr_to_pb(ip::make_address_v4(a)));
  const auto out = punch_ips(in);
  ASSERT_EQ(out.size(), kMaxPunchIps);
  EXPECT_EQ(out.front(), ip::make_address_v4("11.0.0.1"));
  EXPECT_EQ(out.back(), ip::make_address_v4("11.0.0.4"));
}

// Port ranges stop at 1 and 65535: a range that would run past either end is
// clipped, never wrapped through port 0.
TEST(EasySymRange, ClippedNeverThroughPortZero) {
  struct Case {
    uint32_t base, max;
    bool inc;
    std::optional<PortRange> want;
  } cases[] = {
      {40000, 50, true, PortRange{40001, 40050}},
      {40000, 50, false, PortRange{39950, 39999}},
      {40000, 5000, true, PortRange{40001, 40050}},  // at most the client's 50
      {65500, 50, true, PortRange{65501, 65535}},
      {30, 50, false, PortRange{1, 29}},
      {65534, 50, true, std::nullopt},  // one port left: refused
      {2, 50, false, std::nullopt},
      {0, 50, false, std::nullopt},
      {40000, 0, true, std::nullopt},
      {40000, 1, true, std::nullopt},
      {70000, 50, true, std::nullopt},
      {0xFFFFFFFF, 50, true, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto r = easy_sym_range(c.base, c.max, c.inc);
    EXPECT_EQ(r, c.want) << c.base << (c.inc ? "+" : "-") << c.max;
    if (r) EXPECT_GE(r->first, 1u);
  }
  EXPECT_EQ(predicted_port(65530, 20, true), 65535);
  EXPECT_EQ(predicted_port(10, 20, false), 1);
}

TEST(ClampCone, CountsAndIntervalAtMostTheClientsOwn) {
  pb::peer_rpc::SendPunchPacketConeRequest r;
  r.dest_addr = sa("11.51.100.11", 5000);
  r.transaction_id = 9;
  r.packet_count_per_batch = 1000000;
  r.packet_batch_count = 1000000;
  r.packet_interval_ms = 3600000;
  auto p = clamp_cone(r);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->per_batch, kConePacketsPerBatch);
  EXPECT_EQ(p->batches, kConeBatches);
  EXPECT_EQ(p->interval, kConeInterval);
  EXPECT_LE(p->batches * p->interval, kConeJobDeadline);
  r.dest_addr = sa("127.0.0.1", 5000);
  auto bad = clamp_cone(r);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("send_punch_packet_for_cone dest_ip is malformed, "));
  r.dest_addr.reset();
  EXPECT_EQ(clamp_cone(r).error().text(), "send_punch_packet_for_cone request missing dest_addr");
}

TEST(ClampSym, RequestsCannotWidenTheWalk) {
  pb::peer_rpc::SendPunchPacketHardSymRequest h;
  h.public_ips = {proto::ipv4_addr_to_pb(ip::make_address_v4("11.0.0.1"))};
  h.port_index = 0xFFFFFFFF;
  h.round = 4;
  auto hp = clamp_hard_sym(h, 700);
  ASSERT_TRUE(hp);
  EXPECT_EQ(hp->max_pairs, 350u);
  EXPECT_LT(hp->start_index, 65535u);
  h.round = 10;
  EXPECT_EQ(clamp_hard_sym(h, 700)->max_pairs, 180u);
  h.round = 0;
  EXPECT_EQ(clamp_hard_sym(h, 5000000)->max_pairs, 799u) << "the node's draw, whatever it is given";
  h.public_ips = {proto::ipv4_addr_to_pb(ip::make_address_v4("192.168.0.1"))};
  EXPECT_EQ(clamp_hard_sym(h, 700).error().text(), "try_punch_symmetric got zero len public ip");

  pb::peer_rpc::SendPunchPacketBothEasySymRequest b;
  b.udp_socket_count = 100000;
  b.public_ip = proto::ipv4_addr_to_pb(ip::make_address_v4("11.0.0.1"));
  b.dst_port_num = 4000;
  b.wait_time_ms = 20000;
  auto bp = clamp_both_easy(b);
  ASSERT_TRUE(bp);
  EXPECT_EQ(bp->sockets, kBothEasySockets);
  EXPECT_EQ(bp->wait, kBothEasyWait);
  for (uint32_t port : {0u, 65536u}) {
    b.dst_port_num = port;
    EXPECT_FALSE(clamp_both_easy(b)) << port;
  }
  b.dst_port_num = 4000;
  b.public_ip = proto::ipv4_addr_to_pb(ip::make_address_v4("127.0.0.1"));
  EXPECT_FALSE(clamp_both_easy(b));
}

TEST(NatClass, FromDetectedType) {
  EXPECT_EQ(udp_nat_type_from(2).cls, NatClass::Cone);  // NoPAT
  EXPECT_EQ(udp_nat_type_from(7).cls, NatClass::HardSymmetric);
  EXPECT_EQ(udp_nat_type_from(10).cls, NatClass::Unknown);
  EXPECT_EQ(udp_nat_type_from(-1).cls, NatClass::Unknown);
  EXPECT_TRUE(udp_nat_type_from(8).incremental);
  EXPECT_FALSE(udp_nat_type_from(9).incremental);
}

TEST(ChooseMethod, WholeTableAndTheSymmetricSwitch) {
  using M = UdpPunchMethod;
  const int32_t cls_type[] = {0, 1, 3, 8, 6};  // Unknown Open Cone EasySym HardSym
  const M table[5][5] = {
      {M::ConeToCone, M::ConeToCone, M::ConeToCone, M::None, M::None},
      {M::ConeToCone, M::None, M::None, M::None, M::None},
      {M::ConeToCone, M::None, M::ConeToCone, M::None, M::None},
      {M::SymToCone, M::None, M::SymToCone, M::BothEasySym, M::None},
      {M::SymToCone, M::None, M::SymToCone, M::None, M::None},
  };
  for (int x = 0; x < 5; ++x)
    for (int y = 0; y < 5; ++y) {
      const auto mine = udp_nat_type_from(cls_type[x]), peer = udp_nat_type_from(cls_type[y]);
      EXPECT_EQ(choose_punch_method(mine, peer, false), table[x][y]) << x << "," << y;
      const M off = x >= 3 ? (y <= 2 ? M::ConeToCone : M::None) : table[x][y];
      EXPECT_EQ(choose_punch_method(mine, peer, true), off) << x << "," << y << " with the switch";
    }
}

TEST(BackOffTest, GrowsHoldsAtTheLastAndStepsBack) {
  auto b = cone_backoff();
  std::vector<int64_t> got;
  for (int i = 0; i < 10; ++i) got.push_back(b.next().count());
  EXPECT_EQ(got, (std::vector<int64_t>{1000, 1000, 2000, 4000, 4000, 8000, 8000, 16000, 16000, 16000}));
  auto r = sym_backoff();
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(r.next(), 1000ms);
    r.rollback();
  }
}

TEST(P2pRule, FlagsOfBothSides) {
  pb::common::PeerFeatureFlag plain, need, server, refuses;
  need.need_p2p = true;
  server.is_public_server = true;
  refuses.disable_p2p = true;
  using F = std::optional<pb::common::PeerFeatureFlag>;
  struct Case {
    F peer;
    P2pFlags mine;
    bool permitted, wanted;
  } cases[] = {
      {std::nullopt, {}, true, true},
      {std::nullopt, {.disable_p2p = true}, false, false},
      {plain, {}, true, true},
      {server, {}, false, false},
      {refuses, {}, false, false},
      {refuses, {.need_p2p = true}, true, true},
      {plain, {.disable_p2p = true}, false, false},
      {need, {.disable_p2p = true}, true, true},
      {plain, {.lazy_p2p = true}, true, false},
      {need, {.lazy_p2p = true}, true, true},
      {std::nullopt, {.lazy_p2p = true}, true, false},
  };
  int i = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(p2p_permitted(c.peer, false, c.mine), c.permitted) << i;
    EXPECT_EQ(p2p_wanted_now(c.peer, false, c.mine), c.wanted) << i;
    ++i;
  }
}

}  // namespace
}  // namespace tessarin::connector::punch
