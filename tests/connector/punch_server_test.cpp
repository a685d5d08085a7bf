// The punch servers as a peer meets them: every request is clamped to this
// node's own values, runs as its caller's one job, and makes this node bind
// no more than its caps allow. Sends are recorded, never put on a wire.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <thread>

#include <boost/asio.hpp>

#include "async/notifier.h"
#include "connector/tcp_hole_punch.h"
#include "connector/udp_hole_punch/server.h"
#include "fixture.h"
#include "node/log_capture.h"
#include "proto/convert.h"

namespace tessarin::connector::punch {
namespace {

namespace ip = boost::asio::ip;
using namespace std::chrono_literals;

const auto kListenerIp = ip::make_address_v4("11.51.100.12");

// The handler's own text of a refusal.
template <class T>
std::string err(const rpc::RpcResult<T>& r) {
  if (r) return "ok";
  auto* e = r.error().template get_if<rpc::RpcError::ExecutionError>();
  return e ? e->error.text() : r.error().to_string();
}

struct Sent {
  Endpoint to;
  std::optional<uint32_t> tid;
  async::TimePoint at;
};

struct ServerTest : ::testing::Test {
  asio::io_context io;
  std::shared_ptr<async::FakeClock> clock = std::make_shared<async::FakeClock>();
  std::vector<Sent> sent;
  int32_t tcp_type = 5;
  std::shared_ptr<async::Notifier> mapping_gate;  // while set, TCP mappings wait for it
  PunchEnv env;
  std::shared_ptr<tunnel::UdpListenerDrops> udp_drops = std::make_shared<tunnel::UdpListenerDrops>();
  std::shared_ptr<UdpPunchServer> server;
  std::map<uint32_t, std::vector<ip::address>> vouched = {{5, {ip::make_address("11.51.100.11")}},
                                                          {6, {ip::make_address("11.51.100.13")}}};

  ServerTest() {
    env.ex = io.get_executor();
    env.clock = clock;
    env.udp_drops = udp_drops;
    env.send_datagram = [this](const UdpSocketPtr&, const Endpoint& to, std::span<const uint8_t> d) {
      sent.push_back({to, read_punch_tid(d), clock->now()});
    };
    // A listener's public address: the router's WAN address with its port,
    // found after a STUN round trip.
    env.public_addr = [this](Url, UdpSocketPtr s) -> asio::awaitable<Result<nat::PublicAddr>> {
      co_await clock->sleep_for(1ms);
      co_return nat::PublicAddr{Endpoint(kListenerIp, s->local_endpoint().port()), std::nullopt};
    };
    env.udp_mapping_of_port = [](uint16_t) -> asio::awaitable<Result<Endpoint>> {
      co_return Endpoint(kListenerIp, 40000);
    };
    env.stun_info = [this] {
      pb::common::StunInfo i;
      i.tcp_nat_type = tcp_type;
      return i;
    };
    env.tcp_mapping = [this](uint16_t port) -> asio::awaitable<Result<Endpoint>> {
      if (mapping_gate) co_await mapping_gate->notified();
      co_return make_error("no stun server in this test: " + std::to_string(port));
    };
    // Each calling peer vouches for its own public address.
    env.vouched_addrs = [this](uint32_t peer, bool) -> asio::awaitable<std::vector<ip::address>> {
      co_return vouched[peer];
    };
    server = std::make_shared<UdpPunchServer>(env, std::make_shared<SymLock>(), 1);
  }
  ~ServerTest() override {
    server->stop();
    run_for(0ms);
  }

  template <class T>
  std::shared_ptr<std::optional<T>> spawn(asio::awaitable<T> aw) {
    auto out = std::make_shared<std::optional<T>>();
    asio::co_spawn(io, std::move(aw), [out](std::exception_ptr e, T v) {
      if (e) std::rethrow_exception(e);
      *out = std::move(v);
    });
    return out;
  }
  void run_for(async::Duration d) {
    io.restart();
    io.poll();
    for (auto t = 0ms; t < d; t += 1ms) {
      clock->advance(1ms);
      io.restart();
      io.poll();
    }
  }
  Endpoint listener() {
    auto got = spawn(server->pool().select_listener(false, false));
    run_for(5ms);
    EXPECT_TRUE(got->has_value() && got->value());
    return got->value()->second;
  }
  size_t sent_to(const Endpoint& e) const {
    return std::count_if(sent.begin(), sent.end(), [&](const Sent& s) { return s.to == e; });
  }
};

pb::peer_rpc::SendPunchPacketConeRequest cone_request(const Endpoint& listener, const Endpoint& dest, uint32_t tid) {
  pb::peer_rpc::SendPunchPacketConeRequest r;
  r.listener_mapped_addr = proto::socket_addr_to_pb(listener);
  r.dest_addr = proto::socket_addr_to_pb(dest);
  r.transaction_id = tid;
  r.packet_count_per_batch = 100000;
  r.packet_batch_count = 100000;
  r.packet_interval_ms = 1;
  return r;
}

// Racing selections each decide to create a listener; the pool still never
// holds more than four, and each holds one share of the socket budget.
TEST_F(ServerTest, RacingSelectionsCreateAtMostFourListeners) {
  std::vector<std::shared_ptr<std::optional<std::optional<std::pair<UdpSocketPtr, Endpoint>>>>> got;
  for (int i = 0; i < 10; ++i) got.push_back(spawn(server->pool().select_listener(true, true)));
  run_for(10ms);
  EXPECT_EQ(server->pool().size(), kMaxListeners);
  EXPECT_EQ(env.sockets->used(), kMaxListeners);
  for (auto& g : got) ASSERT_TRUE(g->has_value());
}

// A gateway mapping that stands only after the STUN answer: the listener is
// offered through it from then on, is still found by the address it was
// first offered at, and its lease lives as long as the listener.
TEST_F(ServerTest, AListenerTakesAGatewayMappingThatComesLate) {
  auto late = std::make_shared<nat::LateMapping>();
  env.public_addr = [this, late](Url, UdpSocketPtr s) -> asio::awaitable<Result<nat::PublicAddr>> {
    co_await clock->sleep_for(1ms);
    co_return nat::PublicAddr{Endpoint(kListenerIp, s->local_endpoint().port()), std::nullopt, late};
  };
  server = std::make_shared<UdpPunchServer>(env, std::make_shared<SymLock>(), 1);
  const auto first = listener();
  const Endpoint mapped(kListenerIp, 41000);
  auto [tx, rx] = async::make_oneshot<bool>();
  late->deliver(nat::PublicAddr{mapped, nat::UdpPortMappingLease{std::move(tx), "igd", 41000}, nullptr});
  late.reset();
  EXPECT_TRUE(server->pool().find_listener(first));
  EXPECT_TRUE(server->pool().find_listener(mapped));
  auto got = spawn(server->pool().select_listener(false, true));
  run_for(5ms);
  ASSERT_TRUE(got->has_value() && got->value());
  EXPECT_EQ(got->value()->second, mapped);
  EXPECT_EQ(server->pool().size(), 1u) << "no second listener for the sake of a mapping";
  EXPECT_EQ(rx.try_recv().error().code, async::Errc::empty);
  got.reset();
  server->stop();
  run_for(1ms);
  EXPECT_EQ(rx.try_recv().error().code, async::Errc::closed);
}

// Where no listener can have a public address, every selection fails; the
// pool says so once a minute, with a count, not once per selection.
TEST_F(ServerTest, FailingSelectionsAreSaidOnceAMinute) {
  node::testing::LogCapture capture("tessarin::connector::udp_hole_punch::common", spdlog::level::trace, "%l %v");
  env.public_addr = [](Url, UdpSocketPtr) -> asio::awaitable<Result<nat::PublicAddr>> {
    co_return make_error("no stun answer");
  };
  server = std::make_shared<UdpPunchServer>(env, std::make_shared<SymLock>(), 1);
  auto count = [&](const std::string& text) {
    const auto lines = capture.lines();
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != l.npos; });
  };
  for (int i = 0; i < 10; ++i) {
    auto got = spawn(server->pool().select_listener(false, true));
    run_for(1s);
    ASSERT_TRUE(got->has_value());
    EXPECT_FALSE(got->value());
  }
  for (const char* text : {"warning creating udp hole punching listener", "warning failed to create udp hole punching listener",
                           "warning no available udp hole punching listener"}) {
    EXPECT_EQ(count(text), 1) << text;
  }
  run_for(60s);
  auto got = spawn(server->pool().select_listener(false, true));
  run_for(1s);
  EXPECT_EQ(count("failed to create udp hole punching listener"), 2);
  EXPECT_EQ(count("(repeated 19 times since the last line)"), 3) << "each of the three lines, with its count";
}

// A punch listener counts what it drops where the node's statistics read it.
TEST_F(ServerTest, PunchListenersCountDropsWithTheNodesListeners) {
  const auto l = listener();
  ip::udp::socket s(io, ip::udp::endpoint(ip::udp::v4(), 0));
  const std::array<uint8_t, 3> bad{1, 2, 3};
  s.send_to(asio::buffer(bad), ip::udp::endpoint(ip::make_address_v4("127.0.0.1"), l.port()));
  // A bound against a hung test, not a measurement.
  for (int i = 0; i < 500 && udp_drops->get(tunnel::DropReason::Malformed) == 0; ++i) {
    io.restart();
    io.poll();
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(udp_drops->get(tunnel::DropReason::Malformed), 1u);
}

TEST_F(ServerTest, ConeRequestSendsNoMoreThanTheClientsOwnAndOneJobPerPeer) {
  const auto l = listener();
  const Endpoint dest(ip::make_address_v4("11.51.100.11"), 6000);
  const Endpoint other(ip::make_address_v4("11.51.100.13"), 6000);
  auto first = spawn(server->send_punch_packet_cone(5, cone_request(l, dest, 0xabc)));
  auto again = spawn(server->send_punch_packet_cone(5, cone_request(l, Endpoint(dest.address(), 6001), 0xabd)));
  auto second_peer = spawn(server->send_punch_packet_cone(6, cone_request(l, other, 0xabe)));
  auto anonymous = spawn(server->send_punch_packet_cone(std::nullopt, cone_request(l, other, 0xabf)));
  run_for(kConeJobDeadline + 1s);
  ASSERT_TRUE(first->has_value() && again->has_value() && second_peer->has_value() && anonymous->has_value());
  EXPECT_TRUE(**first);
  ASSERT_FALSE(**again);
  EXPECT_EQ(err(**again), "punch job for this peer is already running");
  EXPECT_TRUE(**second_peer);
  EXPECT_FALSE(**anonymous) << "a request without an authenticated caller is refused";
  EXPECT_EQ(sent_to(dest), kConePacketsPerBatch * kConeBatches);
  EXPECT_EQ(sent_to(other), kConePacketsPerBatch * kConeBatches);
  for (const auto& s : sent) EXPECT_TRUE(s.tid == 0xabcu || s.tid == 0xabeu);
  // The job is over: the peer may ask again.
  auto later = spawn(server->send_punch_packet_cone(5, cone_request(l, dest, 1)));
  run_for(kConeJobDeadline);
  EXPECT_TRUE(later->has_value() && **later);
}

// With the values a client asks for, the batches leave at once and then one
// interval apart, and the answer comes one interval after the last batch,
// while the client still watches for the peer's datagrams.
TEST_F(ServerTest, ConeBatchesAreSpacedAndTheAnswerFollowsTheLast) {
  const auto l = listener();
  const Endpoint dest(ip::make_address_v4("11.51.100.11"), 6000);
  auto req = cone_request(l, dest, 0xabc);
  req.packet_count_per_batch = kConePacketsPerBatch;
  req.packet_batch_count = kConeBatches;
  req.packet_interval_ms = static_cast<uint32_t>(kConeInterval.count());
  const auto start = clock->now();
  auto r = spawn(server->send_punch_packet_cone(5, req));
  run_for(kConeBatches * kConeInterval - 1ms);
  EXPECT_FALSE(r->has_value()) << "answered before the last batch's interval ended";
  run_for(1ms);
  ASSERT_TRUE(r->has_value() && **r);
  std::vector<async::Duration> at;
  for (const auto& s : sent) at.push_back(s.at - start);
  EXPECT_EQ(at, (std::vector<async::Duration>{0ms, 0ms, 400ms, 400ms, 800ms, 800ms, 1200ms, 1200ms, 1600ms, 1600ms}));
}

TEST_F(ServerTest, RequestsAimingAnywhereButAPublicHostSendNothing) {
  const auto l = listener();
  for (const char* dest : {"127.0.0.1", "0.0.0.0", "255.255.255.255", "169.254.0.1", "10.0.0.1", "224.0.0.1"}) {
    auto r = spawn(server->send_punch_packet_cone(5, cone_request(l, Endpoint(ip::make_address_v4(dest), 6000), 1)));
    run_for(1ms);
    ASSERT_TRUE(r->has_value());
    EXPECT_FALSE(**r) << dest;
  }
  auto zero = cone_request(l, Endpoint(ip::make_address_v4("11.51.100.11"), 0), 1);
  auto wrapped = zero;
  wrapped.dest_addr->port = 65536;  // truncates to port 0 on the wire's low bits
  for (const auto& req : {zero, wrapped}) {
    auto r = spawn(server->send_punch_packet_cone(5, req));
    run_for(1ms);
    EXPECT_FALSE(r->has_value() && **r);
  }
  pb::peer_rpc::SendPunchPacketEasySymRequest e;
  e.listener_mapped_addr = proto::socket_addr_to_pb(l);
  e.public_ips = {proto::ipv4_addr_to_pb(ip::make_address_v4("127.0.0.1")),
                  proto::ipv4_addr_to_pb(ip::make_address_v4("192.168.1.1"))};
  e.base_port_num = 40000;
  e.max_port_num = 50;
  auto r = spawn(server->send_punch_packet_easy_sym(5, e));
  run_for(10ms);
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ(err(**r), "send_punch_packet_easy_sym got zero len public ip");
  EXPECT_TRUE(sent.empty());
}

// The easy-symmetric walk near the top of the port range stops at 65535.
TEST_F(ServerTest, EasySymWalkIsClippedAndEndsByTheNodesDeadline) {
  const auto l = listener();
  pb::peer_rpc::SendPunchPacketEasySymRequest e;
  e.listener_mapped_addr = proto::socket_addr_to_pb(l);
  e.public_ips = {proto::ipv4_addr_to_pb(ip::make_address_v4("11.51.100.11")),
                  proto::ipv4_addr_to_pb(ip::make_address_v4("11.51.100.11"))};
  e.base_port_num = 65500;
  e.max_port_num = 5000;
  e.is_incremental = true;
  auto r = spawn(server->send_punch_packet_easy_sym(5, e));
  run_for(kSymJobDeadline + 1s);
  ASSERT_TRUE(r->has_value() && **r);
  std::set<uint16_t> ports;
  for (const auto& s : sent) ports.insert(s.to.port());
  EXPECT_EQ(*ports.begin(), 65501);
  EXPECT_EQ(*ports.rbegin(), 65535);
  EXPECT_EQ(sent.size(), 2u * 35 * 3) << "one address after deduplication, twice over the range";
}

TEST_F(ServerTest, SymmetricJobsOfANodeRunOneAtATime) {
  const auto l = listener();
  pb::peer_rpc::SendPunchPacketHardSymRequest h;
  h.listener_mapped_addr = proto::socket_addr_to_pb(l);
  h.public_ips = {proto::ipv4_addr_to_pb(ip::make_address_v4("11.51.100.11"))};
  auto first = spawn(server->send_punch_packet_hard_sym(5, h));
  run_for(1ms);
  auto second = spawn(server->send_punch_packet_hard_sym(6, h));
  run_for(kSymJobDeadline);
  ASSERT_TRUE(first->has_value() && second->has_value());
  EXPECT_TRUE(**first);
  EXPECT_EQ(err(**second), "sym punch lock is busy");
  EXPECT_LE(sent.size(), 2u * 799 * 3);
}

TEST_F(ServerTest, BothEasyArrayIsChargedAgainstTheSocketBudget) {
  env.sockets = std::make_shared<Budget>(10);
  server = std::make_shared<UdpPunchServer>(env, std::make_shared<SymLock>(), 1);
  pb::peer_rpc::SendPunchPacketBothEasySymRequest b;
  b.udp_socket_count = 1000000;
  b.public_ip = proto::ipv4_addr_to_pb(ip::make_address_v4("11.51.100.11"));
  b.dst_port_num = 40020;
  b.wait_time_ms = 3600000;
  auto r = spawn(server->send_punch_packet_both_easy_sym(5, b));
  run_for(1ms);
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ(err(**r), "punch socket budget exhausted");
  EXPECT_EQ(env.sockets->used(), 0u);
}

// A member may have this node punch only towards its own addresses: a
// request aimed at a third host, or at a reserved range the member claims as
// its own, sends nothing, whichever method it asks for.
TEST_F(ServerTest, RequestsAimOnlyAtTheCallersOwnAddresses) {
  const auto l = listener();
  vouched[7] = {ip::make_address("192.0.2.1"), ip::make_address("198.51.100.7"), ip::make_address("203.0.113.5"),
                ip::make_address("198.18.0.1"), ip::make_address("2001:db8::1")};
  const auto third = ip::make_address_v4("11.51.100.99");
  struct Case {
    uint32_t caller;
    ip::address_v4 target;
  };
  std::vector<Case> cases{{5, third}};
  for (const auto& a : vouched[7])
    if (a.is_v4()) cases.push_back({7, a.to_v4()});
  for (const auto& c : cases) {
    const auto target = c.target.to_string();
    auto cone = spawn(server->send_punch_packet_cone(c.caller, cone_request(l, Endpoint(c.target, 6000), 1)));
    pb::peer_rpc::SendPunchPacketEasySymRequest e;
    e.listener_mapped_addr = proto::socket_addr_to_pb(l);
    e.public_ips = {proto::ipv4_addr_to_pb(c.target)};
    e.base_port_num = 40000;
    e.max_port_num = 50;
    auto easy = spawn(server->send_punch_packet_easy_sym(c.caller, e));
    run_for(kSymJobDeadline + 1s);
    pb::peer_rpc::SendPunchPacketHardSymRequest h;
    h.listener_mapped_addr = proto::socket_addr_to_pb(l);
    h.public_ips = {proto::ipv4_addr_to_pb(c.target)};
    auto hard = spawn(server->send_punch_packet_hard_sym(c.caller, h));
    run_for(kSymJobDeadline + 1s);
    pb::peer_rpc::SendPunchPacketBothEasySymRequest b;
    b.udp_socket_count = 2;
    b.public_ip = proto::ipv4_addr_to_pb(c.target);
    b.dst_port_num = 40020;
    b.wait_time_ms = 1000;
    auto both = spawn(server->send_punch_packet_both_easy_sym(c.caller, b));
    run_for(kBothEasyJobDeadline + 1s);
    ASSERT_TRUE(cone->has_value() && easy->has_value() && hard->has_value() && both->has_value()) << target;
    EXPECT_EQ(err(**cone), "punch target is not an address of the asking peer") << target;
    EXPECT_FALSE(**easy) << target;
    EXPECT_FALSE(**hard) << target;
    EXPECT_FALSE(**both) << target;
  }
  EXPECT_TRUE(sent.empty()) << sent.size() << " datagrams, the first to " << sent.front().to;
  EXPECT_GE(env.guard->refused(node::PunchRefusal::NotVouched), 4u);
  EXPECT_GE(env.guard->refused(node::PunchRefusal::SpecialRange), 4u);
}

// One member's flood uses up its own budget, not the node's: another member
// still gets its punch.
TEST_F(ServerTest, AFloodingMemberLeavesAnotherMembersPunchWorking) {
  env.guard = std::make_shared<node::PunchGuard>(node::PunchLimits{.caller_jobs = 3, .node_jobs = 5});
  server = std::make_shared<UdpPunchServer>(env, std::make_shared<SymLock>(), 1);
  const auto l = listener();
  const Endpoint mine(ip::make_address_v4("11.51.100.11"), 6000);
  const Endpoint theirs(ip::make_address_v4("11.51.100.13"), 6000);
  int done = 0;
  for (int i = 0; i < 10; ++i) {
    auto r = spawn(server->send_punch_packet_cone(5, cone_request(l, mine, 100 + i)));
    run_for(kConeJobDeadline + 1s);
    ASSERT_TRUE(r->has_value());
    if (**r) ++done;
    else EXPECT_EQ(err(**r), "punch jobs of this peer over the limit");
  }
  EXPECT_EQ(done, 3);
  auto other = spawn(server->send_punch_packet_cone(6, cone_request(l, theirs, 7)));
  run_for(kConeJobDeadline + 1s);
  ASSERT_TRUE(other->has_value());
  EXPECT_TRUE(**other) << err(**other);
  EXPECT_EQ(sent_to(theirs), kConePacketsPerBatch * kConeBatches);
  EXPECT_EQ(env.guard->refused(node::PunchRefusal::CallerJobs), 7u);
  // A new minute gives the member its budget back.
  run_for(60s);
  auto later = spawn(server->send_punch_packet_cone(5, cone_request(l, mine, 200)));
  run_for(kConeJobDeadline + 1s);
  EXPECT_TRUE(later->has_value() && **later);
}

pb::peer_rpc::SendPunchPacketHardSymRequest walk_request(const Endpoint& listener, const ip::address_v4& to) {
  pb::peer_rpc::SendPunchPacketHardSymRequest h;
  h.listener_mapped_addr = proto::socket_addr_to_pb(listener);
  h.public_ips = {proto::ipv4_addr_to_pb(to)};
  return h;
}

// Six members each put a third host's address on an interface of their
// own and ask for walks and cone punches toward it. Whatever the number of
// callers, the host gets at most its own budget in a minute; members this
// node has seen at their address still get every walk they ask for.
TEST_F(ServerTest, AThirdHostGetsOneBudgetAMinuteHoweverManyMembersAsk) {
  const auto victim = ip::make_address_v4("11.51.100.77");
  const auto seen_at = ip::make_address_v4("11.51.100.78");
  auto host = std::make_shared<testing::FakeHost>();
  env.host = host;
  server = std::make_shared<UdpPunchServer>(env, std::make_shared<SymLock>(), 1);
  const auto l = listener();
  const auto start = clock->now();
  auto sent_at = [&](const ip::address_v4& a) {
    return uint64_t(std::count_if(sent.begin(), sent.end(), [&](const Sent& x) { return x.to.address() == a; }));
  };
  for (uint32_t caller = 10; caller < 16; ++caller) {
    vouched[caller] = {victim};
    auto hard = spawn(server->send_punch_packet_hard_sym(caller, walk_request(l, victim)));
    run_for(kSymJobDeadline + 1s);
    auto cone = spawn(server->send_punch_packet_cone(caller, cone_request(l, Endpoint(victim, 6000), caller)));
    run_for(kConeJobDeadline + 1s);
    ASSERT_TRUE(hard->has_value() && cone->has_value());
  }
  ASSERT_LT(clock->now() - start, 60s);
  EXPECT_GT(sent_at(victim), 0u);
  EXPECT_LE(sent_at(victim), node::PunchLimits{}.target_datagrams);
  EXPECT_GE(env.guard->refused(node::PunchRefusal::TargetDatagrams), 5u);

  // Two members behind one NAT, seen at its address: a walk each in the
  // same minute, beyond that budget.
  for (uint32_t caller : {20u, 21u}) {
    host->seen[caller] = {seen_at};
    vouched[caller] = {seen_at};
    auto hard = spawn(server->send_punch_packet_hard_sym(caller, walk_request(l, seen_at)));
    run_for(kSymJobDeadline + 1s);
    ASSERT_TRUE(hard->has_value());
    EXPECT_TRUE(**hard) << err(**hard);
  }
  EXPECT_GT(sent_at(seen_at), node::PunchLimits{}.target_datagrams);

  // A new minute opens the third host's budget again, for one job.
  run_for(60s);
  const auto before = sent.size();
  auto again = spawn(server->send_punch_packet_cone(11, cone_request(l, Endpoint(victim, 6000), 99)));
  run_for(kConeJobDeadline + 1s);
  ASSERT_TRUE(again->has_value());
  EXPECT_TRUE(**again) << err(**again);
  EXPECT_EQ(sent.size() - before, kConePacketsPerBatch * kConeBatches);
}

TEST(Budgets, SharesAndJobsGiveThemselvesBack) {
  auto b = std::make_shared<Budget>(30);
  auto s1 = Budget::take(b, 25);
  ASSERT_TRUE(s1);
  EXPECT_FALSE(Budget::take(b, 6));
  s1.reset();
  EXPECT_TRUE(Budget::take(b, 30));
  auto jobs = std::make_shared<PeerJobs>();
  std::vector<PeerJobs::Guard> held;
  for (uint32_t p = 0; p < kMaxPeerJobs; ++p) {
    auto g = jobs->try_begin(p);
    ASSERT_TRUE(g);
    EXPECT_FALSE(jobs->try_begin(p)) << "one job per peer";
    held.push_back(std::move(*g));
  }
  EXPECT_FALSE(jobs->try_begin(1000)) << "and a node-wide cap";
  held.clear();
  EXPECT_EQ(jobs->running(), 0u);
}

struct TcpServerTest : ServerTest {
  std::shared_ptr<TcpPunchServer> tcp = std::make_shared<TcpPunchServer>(env);
  ~TcpServerTest() override { tcp->stop(); }
};

pb::peer_rpc::TcpHolePunchRequest tcp_request(const char* addr, uint32_t port) {
  pb::peer_rpc::TcpHolePunchRequest r;
  r.connector_mapped_addr = proto::socket_addr_to_pb({ip::make_address(addr), 1});
  r.connector_mapped_addr->port = port;
  return r;
}

TEST_F(TcpServerTest, ConnectsOnlyTowardsPublicUnicastAndOneLoopPerPeer) {
  for (auto [addr, port] : std::vector<std::pair<const char*, uint32_t>>{
           {"127.0.0.1", 4000}, {"0.0.0.0", 4000}, {"239.1.2.3", 4000}, {"255.255.255.255", 4000},
           {"10.1.0.2", 4000}, {"fe80::1", 4000}, {"11.51.100.11", 0}, {"11.51.100.11", 70000}}) {
    auto r = spawn(tcp->exchange_mapped_addr(5, tcp_request(addr, port)));
    run_for(1ms);
    ASSERT_TRUE(r->has_value()) << addr;
    EXPECT_EQ(err(**r), "connector_mapped_addr is malformed") << addr << ":" << port;
  }
  // The first request of a peer holds its slot while it runs.
  mapping_gate = std::make_shared<async::Notifier>();
  auto first = spawn(tcp->exchange_mapped_addr(5, tcp_request("11.51.100.11", 4000)));
  run_for(1ms);
  auto again = spawn(tcp->exchange_mapped_addr(5, tcp_request("11.51.100.11", 4001)));
  run_for(1ms);
  ASSERT_TRUE(again->has_value());
  EXPECT_EQ(err(**again), "tcp hole punch loop for this peer is already running");
  EXPECT_FALSE(first->has_value());
  mapping_gate->notify_all();
  run_for(1ms);
  ASSERT_TRUE(first->has_value());
  EXPECT_FALSE(**first);  // no STUN here: no mapping, no loop
  EXPECT_EQ(tcp->running_loops(), 0u);
}

TEST_F(TcpServerTest, ConnectsOnlyTowardsTheCallersOwnAddress) {
  for (const char* addr : {"11.51.100.99", "11.51.100.13"}) {
    auto r = spawn(tcp->exchange_mapped_addr(5, tcp_request(addr, 4000)));
    run_for(1ms);
    ASSERT_TRUE(r->has_value()) << addr;
    EXPECT_EQ(err(**r), "punch target is not an address of the asking peer") << addr;
  }
  vouched[5].push_back(ip::make_address("198.18.0.1"));
  auto bench = spawn(tcp->exchange_mapped_addr(5, tcp_request("198.18.0.1", 4000)));
  run_for(1ms);
  EXPECT_EQ(err(**bench), "punch target is not an address of the asking peer");
  EXPECT_EQ(env.guard->refused(node::PunchRefusal::SpecialRange), 1u);
  EXPECT_EQ(tcp->running_loops(), 0u);
}

TEST_F(TcpServerTest, UnknownOwnTypeAndMissingCallerAreRefused) {
  tcp_type = 0;
  auto r = spawn(tcp->exchange_mapped_addr(5, tcp_request("11.51.100.11", 4000)));
  auto anon = spawn(tcp->exchange_mapped_addr(std::nullopt, tcp_request("11.51.100.11", 4000)));
  run_for(1ms);
  EXPECT_EQ(err(**r), "tcp nat type unknown not supported");
  EXPECT_FALSE(**anon);
}

// The node's own look-up is kept by a service in the host's registry, so it
// may not keep the host (and with it the whole node) alive.
TEST(NodeVouchedAddrs, AskTheHostWhileItLivesAndHoldItNot) {
  asio::io_context io;
  PunchEnv env;
  env.ex = io.get_executor();
  env.clock = std::make_shared<async::FakeClock>();
  auto host = std::make_shared<testing::FakeHost>();
  host->seen[5] = {ip::make_address("11.51.100.11")};
  env.host = host;
  env = with_node_collector(std::move(env));
  EXPECT_EQ(test::run_until_done(io, env.vouched_addrs(5, false)), std::vector{ip::make_address("11.51.100.11")});

  std::weak_ptr<testing::FakeHost> weak = host;
  env.host.reset();
  host.reset();
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(test::run_until_done(io, env.vouched_addrs(5, true)).empty());
}

}  // namespace
}  // namespace tessarin::connector::punch
