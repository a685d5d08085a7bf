// The punch cores on a simulated internet: every pair of NAT kinds, the
// method the initiator picks for it, and whether that method opens a path
// both ways. Also the catching side's refusal of foreign datagrams.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "connector/udp_hole_punch/common.h"
#include "connector/udp_hole_punch/core.h"
#include "proto/convert.h"
#include "punch_sim.h"

namespace tessarin::connector::punch {
namespace {

using testing::NatKind;
using testing::SimNat;
using namespace std::chrono_literals;
namespace ip = boost::asio::ip;

const Endpoint kStun{ip::make_address_v4("11.51.100.1"), 3478};
constexpr int kProbe = 1000;  // socket number of a host's STUN probe

struct Host {
  SimNat nat;
  std::vector<int> sockets;  // the sockets of the current job, by index
};

// One side's sends delivered through both NATs; returns, per receiving
// socket index, what arrived.
struct Net {
  Host& a;
  Host& b;
  // Sends of `from` (socket index -> destination), received by `to` when its
  // NAT lets them in and the socket belongs to the receiving job.
  template <class F>
  void deliver(Host& from, const std::vector<PunchSend>& sends, Host& to, F&& on_recv) {
    for (const auto& s : sends) {
      const auto src = from.nat.out(from.sockets[s.socket], s.to);
      if (s.to.address() != to.nat.ip()) continue;
      auto sock = to.nat.in(s.to.port(), src);
      if (!sock) continue;
      auto it = std::find(to.sockets.begin(), to.sockets.end(), *sock);
      if (it != to.sockets.end()) on_recv(static_cast<size_t>(it - to.sockets.begin()), src);
    }
  }
};

// Whether a tunnel over socket `s` of `a` towards `target` of `b` carries
// datagrams both ways: the connect step's Syn in, its answer back.
bool path_works(Host& a, int a_sock, Host& b, int b_sock, const Endpoint& target) {
  const auto src = a.nat.out(a_sock, target);
  if (b.nat.in(target.port(), src) != b_sock) return false;
  const auto back = b.nat.out(b_sock, src);
  return back == target && a.nat.in(src.port(), back) == a_sock;
}

std::vector<PunchSend> as_sends(const std::vector<Endpoint>& to) {
  std::vector<PunchSend> out;
  for (const auto& e : to) out.push_back({0, e});
  return out;
}

// A's catch loop against B's listener schedule; true when a path opened.
bool run_catch(Host& a, Host& b, CatchLoop& loop, SendSchedule sched, const Endpoint& listener, TimePoint& now) {
  Net net{a, b};
  std::optional<Caught> caught;
  for (; !loop.expired(now); now += 1ms) {
    net.deliver(a, loop.poll(now), b, [](size_t, const Endpoint&) {});
    if (!sched.done()) {
      net.deliver(b, as_sends(sched.poll(now)), a, [&](size_t s, const Endpoint& from) {
        auto pkt = make_punch_packet(loop.tid());
        if (auto c = loop.on_datagram(s, pkt, from); c && !caught) caught = c;
      });
      if (caught) net.deliver(a, loop.answer(caught->socket), b, [](size_t, const Endpoint&) {});
      if (sched.done()) loop.remote_done(now);
    }
    if (caught) return path_works(a, a.sockets[caught->socket], b, b.sockets[0], listener);
  }
  return false;
}

bool cone_attempt(Host& a, Host& b, uint32_t tid, TimePoint& now) {
  b.sockets = {1};  // the punch listener
  const auto listener = b.nat.out(1, kStun);
  a.sockets = {7};
  const auto mine = a.nat.out(7, kStun);
  pb::peer_rpc::SendPunchPacketConeRequest req;
  req.dest_addr = proto::socket_addr_to_pb(mine);
  req.transaction_id = tid;
  req.packet_count_per_batch = 2;
  req.packet_batch_count = 5;
  req.packet_interval_ms = 400;
  auto plan = clamp_cone(req);
  if (!plan) return false;
  CatchLoop loop(catch_plan(tid, 1, listener), now);
  return run_catch(a, b, loop, SendSchedule::cone(*plan, now), listener, now);
}

bool sym_attempt(Host& a, Host& b, const UdpNatType& mine, uint32_t tid, uint32_t round, uint32_t& port_idx,
                 const std::shared_ptr<const std::vector<uint16_t>>& ports, TimePoint& now) {
  b.sockets = {1};
  const auto listener = b.nat.out(1, kStun);
  a.sockets.clear();
  for (int i = 0; i < 84; ++i) a.sockets.push_back(100 + i + int(round) * 100);
  std::vector<pb::common::Ipv4Addr> ips{proto::ipv4_addr_to_pb(a.nat.ip())};
  if (mine.cls == NatClass::EasySymmetric) {
    const auto base = a.nat.out(kProbe + int(round), kStun).port();
    pb::peer_rpc::SendPunchPacketEasySymRequest req;
    req.public_ips = ips;
    req.transaction_id = tid;
    req.base_port_num = base;
    req.max_port_num = 50;
    req.is_incremental = mine.incremental;
    auto plan = clamp_easy_sym(req);
    if (plan) {
      CatchLoop loop(catch_plan(tid, 84, listener), now);
      if (run_catch(a, b, loop, SendSchedule::easy_sym(*plan, now), listener, now)) return true;
    }
  }
  pb::peer_rpc::SendPunchPacketHardSymRequest req;
  req.public_ips = ips;
  req.transaction_id = tid;
  req.port_index = port_idx;
  req.round = round;
  auto plan = clamp_hard_sym(req, 700);
  if (!plan) return false;
  CatchLoop loop(catch_plan(tid, 84, listener), now);
  auto sched = SendSchedule::hard_sym(*plan, ports, now);
  const bool ok = run_catch(a, b, loop, sched, listener, now);
  port_idx += plan->max_pairs;  // where the server's walk went on
  return ok;
}

bool both_easy_attempt(Host& a, Host& b, const UdpNatType& mine, const UdpNatType& peer, uint32_t tid, TimePoint& now) {
  a.sockets.clear();
  b.sockets.clear();
  for (int i = 0; i < 25; ++i) {
    a.sockets.push_back(200 + i);
    b.sockets.push_back(200 + i);
  }
  const auto a_base = a.nat.out(kProbe, kStun).port();
  const auto b_base = b.nat.out(kProbe, kStun).port();
  pb::peer_rpc::SendPunchPacketBothEasySymRequest req;
  req.udp_socket_count = 25;
  req.public_ip = proto::ipv4_addr_to_pb(a.nat.ip());
  req.transaction_id = tid;
  req.dst_port_num = predicted_port(a_base, 20, mine.incremental);
  req.wait_time_ms = 5000;
  auto plan = clamp_both_easy(req);
  if (!plan) return false;
  const Endpoint a_target{b.nat.ip(), predicted_port(b_base, 20, peer.incremental)};
  CatchLoop a_loop(catch_plan(tid, 25, a_target, 100ms, 6000ms), now);
  CatchLoop b_loop(catch_plan(tid, plan->sockets, plan->target, 100ms, plan->wait),
                   now);
  Net net{a, b};
  std::optional<Caught> a_caught, b_caught;
  const auto pkt = make_punch_packet(tid);
  auto to_b = [&](size_t s, const Endpoint& from) {
    if (auto c = b_loop.on_datagram(s, pkt, from); c && !b_caught) {
      b_caught = c;
      net.deliver(b, b_loop.answer(c->socket), a, [](size_t, const Endpoint&) {});
    }
  };
  auto to_a = [&](size_t s, const Endpoint& from) {
    if (auto c = a_loop.on_datagram(s, pkt, from); c && !a_caught) {
      a_caught = c;
      net.deliver(a, a_loop.answer(c->socket), b, to_b);
    }
  };
  // The server's task starts before its answer reaches the client.
  for (; !a_loop.expired(now); now += 1ms) {
    net.deliver(b, b_loop.poll(now), a, to_a);
    net.deliver(a, a_loop.poll(now), b, to_b);
    if (a_caught && b_caught) return path_works(a, a.sockets[a_caught->socket], b, b.sockets[b_caught->socket], a_target);
  }
  return false;
}

struct PairCase {
  NatKind a, b;
  UdpPunchMethod method;  // what A starts
  bool connects;
};

class PunchPairs : public ::testing::TestWithParam<PairCase> {};

// Runs A's punch task for B: its attempts as the method's task makes them,
// at most eight, on one simulated clock.
TEST_P(PunchPairs, MethodOfThePairOpensAPathBothWays) {
  const auto c = GetParam();
  Host a{SimNat(c.a, ip::make_address_v4("11.51.100.11"), 1), {}};
  Host b{SimNat(c.b, ip::make_address_v4("11.51.100.12"), 2), {}};
  const auto mine = udp_nat_type_from(testing::detected_type(c.a));
  const auto peer = udp_nat_type_from(testing::detected_type(c.b));
  const auto method = choose_punch_method(mine, peer, false);
  ASSERT_EQ(method, c.method) << to_string(method);
  const auto ports = shuffled_ports(42);
  TimePoint now{};
  uint32_t port_idx = 1234, round = 0;
  bool ok = false;
  for (uint32_t attempt = 0; attempt < 8 && !ok && method != UdpPunchMethod::None; ++attempt) {
    const uint32_t tid = 0x5000 + attempt;
    ok = cone_attempt(a, b, tid, now);  // every task tries the cone way first
    if (!ok && method == UdpPunchMethod::SymToCone) ok = sym_attempt(a, b, mine, tid, round++, port_idx, ports, now);
    if (!ok && method == UdpPunchMethod::BothEasySym) ok = both_easy_attempt(a, b, mine, peer, tid, now);
    now += 1s;
  }
  EXPECT_EQ(ok, c.connects);
}

std::string pair_name(const ::testing::TestParamInfo<PairCase>& i) {
  return fmt::format("{}_to_{}", to_string(i.param.a), to_string(i.param.b));
}

using M = UdpPunchMethod;
INSTANTIATE_TEST_SUITE_P(
    EveryPair, PunchPairs,
    ::testing::Values(PairCase{NatKind::FullCone, NatKind::FullCone, M::ConeToCone, true},
                      PairCase{NatKind::Restricted, NatKind::PortRestricted, M::ConeToCone, true},
                      PairCase{NatKind::PortRestricted, NatKind::PortRestricted, M::ConeToCone, true},
                      PairCase{NatKind::PortRestricted, NatKind::FullCone, M::ConeToCone, true},
                      PairCase{NatKind::Open, NatKind::PortRestricted, M::None, false},
                      PairCase{NatKind::PortRestricted, NatKind::Open, M::None, false},
                      PairCase{NatKind::PortRestricted, NatKind::HardSym, M::None, false},
                      PairCase{NatKind::EasySymInc, NatKind::PortRestricted, M::SymToCone, true},
                      PairCase{NatKind::EasySymDec, NatKind::Restricted, M::SymToCone, true},
                      PairCase{NatKind::HardSym, NatKind::PortRestricted, M::SymToCone, true},
                      PairCase{NatKind::HardSym, NatKind::FullCone, M::SymToCone, true},
                      PairCase{NatKind::EasySymInc, NatKind::EasySymInc, M::BothEasySym, true},
                      PairCase{NatKind::EasySymDec, NatKind::EasySymInc, M::BothEasySym, true},
                      PairCase{NatKind::EasySymInc, NatKind::HardSym, M::None, false},
                      PairCase{NatKind::HardSym, NatKind::HardSym, M::None, false}),
    pair_name);

// Only a 24-byte type-5 datagram of length 16 with the attempt's id counts;
// everything else leaves the socket watching and is counted as ignored.
TEST(CatchLoop, ForeignAndMalformedDatagramsAreIgnored) {
  TimePoint now{};
  const Endpoint peer{ip::make_address_v4("11.51.100.12"), 4000};
  CatchLoop loop(catch_plan(77, 2, peer), now);
  auto good = make_punch_packet(77);
  auto forged = make_punch_packet(78);
  auto short_one = std::vector<uint8_t>(good.begin(), good.end() - 1);
  auto wrong_type = good;
  wrong_type[4] = 3;
  auto wrong_len = good;
  wrong_len[6] = 15;
  auto long_one = std::vector<uint8_t>(good.begin(), good.end());
  long_one.push_back(0);
  for (std::span<const uint8_t> d : {std::span<const uint8_t>(forged), std::span<const uint8_t>(short_one),
                                     std::span<const uint8_t>(wrong_type), std::span<const uint8_t>(wrong_len),
                                     std::span<const uint8_t>(long_one)}) {
    EXPECT_FALSE(loop.on_datagram(0, d, peer));
  }
  EXPECT_EQ(loop.ignored(), 5u);
  EXPECT_EQ(loop.poll(now).size(), 6u);  // both sockets still send, 3 copies each
  auto c = loop.on_datagram(1, good, peer);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->socket, 1u);
  EXPECT_FALSE(loop.on_datagram(1, good, peer)) << "a caught socket is caught once";
  EXPECT_FALSE(loop.on_datagram(5, good, peer)) << "no such socket";
  auto next = loop.poll(now + 200ms);
  ASSERT_EQ(next.size(), 3u) << "the caught socket stops sending";
  EXPECT_EQ(next[0].socket, 0u);
  loop.release(1);
  EXPECT_EQ(loop.poll(now + 400ms).size(), 6u);
}

TEST(CatchLoop, GivesUpAfterGraceOrLimit) {
  TimePoint t0{};
  const Endpoint peer{ip::make_address_v4("11.51.100.12"), 4000};
  CatchLoop graced(catch_plan(1, 1, peer), t0);
  graced.remote_done(t0 + 2s);
  EXPECT_FALSE(graced.expired(t0 + 2999ms));
  EXPECT_TRUE(graced.expired(t0 + 3s));
  EXPECT_EQ(graced.next_deadline(), t0);
  CatchLoop limited(catch_plan(1, 1, peer, 200ms, 6000ms), t0);
  EXPECT_FALSE(limited.expired(t0 + 5999ms));
  EXPECT_TRUE(limited.expired(t0 + 6s));
  EXPECT_TRUE(limited.poll(t0 + 6s).empty());
}

TEST(PunchPacket, LayoutAndRandomPayload) {
  auto a = make_punch_packet(258);
  auto b = make_punch_packet(258);
  const uint8_t head[] = {0x02, 0x01, 0x00, 0x00, 0x05, 0x00, 0x10, 0x00};
  EXPECT_TRUE(std::equal(std::begin(head), std::end(head), a.begin()));
  EXPECT_NE(std::vector<uint8_t>(a.begin() + 8, a.end()), std::vector<uint8_t>(b.begin() + 8, b.end()));
  EXPECT_EQ(read_punch_tid(a), 258u);
}

TEST(SendSchedule, HardSymWalkWrapsTheListAndReportsWhereItStopped) {
  auto ports = shuffled_ports(7);
  std::set<uint16_t> seen(ports->begin(), ports->end());
  EXPECT_EQ(seen.size(), 65535u);
  EXPECT_FALSE(seen.contains(0));
  HardSymPlan plan{{ip::make_address_v4("11.51.100.11")}, 9, 65000, 600};
  TimePoint t0{};
  auto s = SendSchedule::hard_sym(plan, ports, t0);
  size_t sent = 0;
  for (auto t = t0; !s.done(); t += 1ms) sent += s.poll(t).size();
  EXPECT_EQ(sent, 2u * 600 * 3);
  EXPECT_EQ(s.next_index(), (65000u + 600) % 65535);
}

}  // namespace
}  // namespace tessarin::connector::punch
