// Direct connections: which peers get a task, which announced listeners are
// dialled in which order, one address's attempts and blacklist, and the
// address-list call over peer RPC.
#include <gtest/gtest.h>

#include <thread>

#include "connector/direct.h"
#include "connector/fixture.h"
#include "node/log_capture.h"
#include "peers/map/peer_rpc_service.h"
#include "proto/convert.h"
#include "rpc/stub.h"
#include "tunnel/ring_tunnel.h"

// GCC 12 with the sanitizers misreads Asio's recycled coroutine frames as a
// new/delete mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tessarin::connector {
namespace {
using namespace testing;
using namespace std::chrono_literals;
namespace ip = boost::asio::ip;

std::vector<std::string> texts(const std::vector<Url>& urls) {
  std::vector<std::string> out;
  for (auto& u : urls) out.push_back(u.str());
  return out;
}

std::vector<pb::common::Url> pb_urls(std::initializer_list<const char*> l) {
  std::vector<pb::common::Url> out;
  for (auto* s : l) out.push_back(pb::common::Url{.url = s});
  return out;
}

TEST(UsableListeners, SchemesPortsFamiliesAndOrder) {
  // Consumed from the end: the default protocol first, then udp, then the rest.
  EXPECT_EQ(texts(usable_listeners(pb_urls({"udp://1.2.3.4:1", "quic://1.2.3.4:2", "tcp://1.2.3.4:3"}), true, "tcp")),
            (std::vector<std::string>{"quic://1.2.3.4:2", "udp://1.2.3.4:1", "tcp://1.2.3.4:3"}));
  EXPECT_EQ(texts(usable_listeners(pb_urls({"udp://1.2.3.4:1", "quic://1.2.3.4:2", "tcp://1.2.3.4:3"}), true, "udp")),
            (std::vector<std::string>{"quic://1.2.3.4:2", "tcp://1.2.3.4:3", "udp://1.2.3.4:1"}));
  // Only tcp, udp and quic: never rings, HTTP or DNS names a peer announces.
  EXPECT_EQ(texts(usable_listeners(pb_urls({"ring://abc", "http://1.2.3.4:80/", "txt://x.test", "srv://x.test",
                                            "ws://1.2.3.4:80", "tcp://1.2.3.4", "junk"}),
                                   true, "tcp")),
            (std::vector<std::string>{"tcp://1.2.3.4"}));
  EXPECT_EQ(texts(usable_listeners(pb_urls({"udp://[2001:db8::1]:1", "udp://v6.example:2"}), false, "tcp")),
            (std::vector<std::string>{"udp://v6.example:2"}));
  // A peer cannot make this node start attempts without bound.
  std::vector<pb::common::Url> many(1000, pb::common::Url{.url = "tcp://198.51.100.1:1"});
  EXPECT_EQ(usable_listeners(many, true, "tcp").size(), kMaxAnnouncedListeners);
}

TEST(PunchFirst, AnyAddressButTheLocalRangesGetsAPunchFirst) {
  struct Case {
    const char* addr;
    bool punch;
  };
  const Case cases[] = {
      {"0.0.0.0", false},        {"255.255.255.255", false}, {"10.1.2.3", false},     {"172.16.0.1", false},
      {"172.31.255.254", false}, {"192.168.1.1", false},     {"127.0.0.1", false},    {"169.254.7.7", false},
      // Shared, "this network", multicast and reserved space: a carrier's
      // NAT may hand these out, and a punch costs little where it fails.
      {"100.64.0.1", true},      {"100.127.255.254", true},  {"0.1.2.3", true},       {"224.0.0.5", true},
      {"239.1.1.1", true},       {"240.0.0.1", true},        {"255.255.255.254", true},
      {"172.15.255.255", true},  {"172.32.0.1", true},       {"192.169.0.1", true},   {"11.51.100.12", true},
      {"9.255.255.255", true},   {"128.0.0.1", true},        {"169.253.0.1", true},
  };
  for (const auto& c : cases) EXPECT_EQ(punches_first(ip::make_address_v4(c.addr)), c.punch) << c.addr;
}

class DirectTest : public ConnectorFixture {
 protected:
  std::shared_ptr<DirectConnectorManagerData> data() {
    if (!data_) data_ = make_direct_connector_data(env_for(), host);
    return data_;
  }
  void set_flags(bool disable, bool need, bool lazy) {
    auto f = ctx->get_flags();
    f.disable_p2p = disable;
    f.need_p2p = need;
    f.lazy_p2p = lazy;
    ASSERT_TRUE(ctx->set_flags(f));
  }
  // Runs `op`, moving the fake clock to each next wake-up while it waits.
  template <class T>
  T drive(asio::awaitable<T> op) {
    auto slot = std::make_shared<std::optional<T>>();
    rpc::test::start(io, std::move(op), slot);
    for (int i = 0; i < 100 && !*slot; ++i) {
      rpc::test::settle(io);
      if (*slot) break;
      if (auto next = clock->next_deadline()) clock->advance_to(*next);
    }
    if (!*slot) ADD_FAILURE() << "operation stuck";
    return std::move(**slot);
  }

  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  std::shared_ptr<DirectConnectorManagerData> data_;
};

TEST_F(DirectTest, PeerSelection) {
  auto flag = [](bool need, bool disable) {
    pb::common::PeerFeatureFlag f;
    f.need_p2p = need;
    f.disable_p2p = disable;
    return std::optional(f);
  };
  auto route = [](uint32_t id, std::optional<pb::common::PeerFeatureFlag> f = std::nullopt) {
    peers::RouteEntry r;
    r.peer_id = id;
    r.feature_flag = std::move(f);
    return r;
  };
  host->routes = {route(1),  // this node
                  route(2), route(3, flag(true, false)), route(4, flag(false, true)), route(5), route(6)};
  host->direct = {5};
  data()->peer_blacklist.insert(6, clock->now() + 10s);
  struct Case {
    bool disable, need, lazy;
    std::vector<uint32_t> want;
  } cases[] = {
      {false, false, false, {2, 3}},
      {true, false, false, {3}},
      {true, true, false, {3}},
      {false, true, false, {2, 3, 4}},
      {false, false, true, {3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.disable << c.need << c.lazy);
    set_flags(c.disable, c.need, c.lazy);
    EXPECT_EQ(collect_peers_need_task(*data()), c.want);
  }
  // Lazy: a peer without need_p2p only while a demand is at most 30 s old.
  host->demand[2] = clock->now();
  clock->advance(30s);
  EXPECT_EQ(collect_peers_need_task(*data()), (std::vector<uint32_t>{2, 3}));
  clock->advance(1s);
  EXPECT_EQ(collect_peers_need_task(*data()), (std::vector<uint32_t>{3}));
  EXPECT_EQ(data()->peer_blacklist.size(), 0u);  // expired and purged
}

TEST_F(DirectTest, AlreadyDirectSucceedsWithoutDialling) {
  host->direct = {9};
  auto r = drive(try_connect_to_ip(data(), 9, "tcp://192.0.2.1:1"));
  EXPECT_TRUE(r);
  EXPECT_TRUE(host->handshakes.empty());
}

TEST_F(DirectTest, WrongPeerIsClosedAndTheAddressBlacklistedAfterFourAttempts) {
  const std::string addr = "ring://00000000-0000-0000-0000-0000000000d1";
  tunnel::RingTunnelListener listener(*Url::parse(addr));
  run(listener.listen());
  host->answer_peer = 99;
  const auto start = clock->now();
  auto r = drive(try_connect_to_ip(data(), 9, addr));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreErrorKind::InvalidUrl);
  EXPECT_EQ(r.error().value(), addr);
  EXPECT_EQ(host->handshakes.size(), 4u);
  EXPECT_EQ(host->closed.size(), 4u);
  EXPECT_EQ(host->expected_ids.front(), std::optional<uint32_t>(9));
  // Pauses of 1, 2 and 4 s, each within half of itself.
  const auto paused = clock->now() - start;
  EXPECT_GE(paused, 3500ms);
  EXPECT_LT(paused, 10500ms);

  auto again = drive(try_connect_to_ip(data(), 9, addr));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), CoreErrorKind::UrlInBlacklist);
  EXPECT_EQ(host->handshakes.size(), 4u);
  // Another peer at the same address is not blacklisted.
  host->answer_peer = 10;
  EXPECT_TRUE(drive(try_connect_to_ip(data(), 10, addr)));

  clock->advance(kAddrBlacklistTime + 1s);
  host->answer_peer = 9;
  EXPECT_TRUE(drive(try_connect_to_ip(data(), 9, addr)));
}

// The node's runtime has several threads, so an attempt may resume on
// another thread after each pause; here every step runs on a new one.
TEST_F(DirectTest, AttemptsResumedOnOtherThreadsStillEndBlacklisted) {
  const std::string addr = "ring://00000000-0000-0000-0000-0000000000d2";  // nobody listens
  auto slot = std::make_shared<std::optional<CoreResult<void>>>();
  rpc::test::start(io, try_connect_to_ip(data(), 9, addr), slot);
  for (int i = 0; i < 100 && !*slot; ++i) {
    std::thread([&] {
      rpc::test::settle(io);
      if (auto next = clock->next_deadline(); next && !*slot) clock->advance_to(*next);
    }).join();
  }
  ASSERT_TRUE(*slot) << "attempts stuck";
  ASSERT_FALSE(**slot);
  EXPECT_TRUE(data()->addr_blacklist.contains({9, addr}, clock->now()));
}

TEST_F(DirectTest, WildcardListenerIsDialledOnTheAnnouncedAddresses) {
  TcpSink sink(io);
  host->answer_peer = 9;
  host->mark_direct = true;
  pb::peer_rpc::GetIpListResponse ips;
  ips.interface_ipv4s = {proto::ipv4_addr_to_pb(ip::make_address_v4("127.0.0.1"))};
  ips.listeners = pb_urls({"ring://00000000-0000-0000-0000-0000000000d2"});
  ips.listeners.push_back(pb::common::Url{.url = fmt::format("tcp://0.0.0.0:{}", sink.port())});
  // Real sockets: run to the end without moving the fake clock.
  auto r = run(do_try_direct_connect_internal(data(), 9, ips));
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(host->handshakes.size(), 1u);
  EXPECT_EQ(host->handshakes[0]->remote_addr->str(), fmt::format("tcp://127.0.0.1:{}", sink.port()));
  EXPECT_TRUE(host->has_direct_conn(9));

  // A listener on a loopback address itself is never dialled.
  pb::peer_rpc::GetIpListResponse loop;
  loop.listeners = pb_urls({"tcp://127.0.0.1:1", "udp://[::1]:2"});
  EXPECT_TRUE(run(do_try_direct_connect_internal(data(), 11, loop)));
  EXPECT_EQ(host->handshakes.size(), 1u);
  EXPECT_FALSE(run(do_try_direct_connect_internal(data(), 11, {})));  // no valid listener
}

TEST_F(DirectTest, HolePunchRequestOnlyForUdpListeners) {
  auto r = drive(remote_send_udp_hole_punch_packet(*data(), 2, *Url::parse("tcp://198.51.100.20:11010"), {}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().value(), "udp hole punch packet only applies to udp listener: tcp://198.51.100.20:11010");
}

// Node 1 asks node 2 over the in-process RPC network.
class DirectRpcTest : public DirectTest {
 protected:
  void SetUp() override {
    for (uint32_t id : {1u, 2u}) {
      auto t = std::make_shared<rpc::test::LoopbackTransport>(net, id);
      rpc::PeerRpcManagerOptions opts;
      opts.client.clock = clock;
      opts.server.clock = clock;
      managers[id] = std::make_unique<rpc::PeerRpcManager>(io.get_executor(), t, opts);
      managers[id]->run();
    }
    host->stub = [this](uint32_t peer) { return std::optional(managers[1]->stub(peer, "garage")); };
  }
  void TearDown() override {
    managers.clear();
    for (auto& [id, ch] : net->inbox) ch->close();
    DirectTest::TearDown();
  }
  std::shared_ptr<rpc::test::LoopbackNet> net = std::make_shared<rpc::test::LoopbackNet>();
  std::map<uint32_t, std::unique_ptr<rpc::PeerRpcManager>> managers;
};

TEST_F(DirectRpcTest, PeerWithoutTheServiceIsBlacklistedForAnHour) {
  auto r = drive(do_try_direct_connect(data(), 2));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with("anyhow error: get ip list from peer 2: ")) << r.error().to_string();
  EXPECT_TRUE(data()->peer_blacklist.contains(2, clock->now() + kPeerBlacklistTime - 1s));
  auto again = drive(do_try_direct_connect(data(), 2));
  EXPECT_EQ(again.error().to_string(), "anyhow error: peer 2 is blacklisted");
}

TEST_F(DirectRpcTest, AddressListOverRpc) {
  auto served = make_ctx("[network_identity]\nnetwork_name = \"garage\"\n");
  served->add_running_listener(*Url::parse("udp://0.0.0.0:11010"));
  peers::register_direct_connector_service(*managers[2]->rpc_registry(), served);
  auto r = drive(rpc_get_ip_list(*data(), 2));
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(r->listeners.size(), 1u);
  EXPECT_EQ(r->listeners[0].url, "udp://0.0.0.0:11010");
  served->stop();
}

// Node 2 answers from 127.0.0.1 only.
struct LoopbackOnly : node::LocalAddrSource {
  Result<std::vector<node::Adapter>> list_adapters(const std::optional<std::string>&) override {
    return std::vector<node::Adapter>{};
  }
  std::optional<ip::address> outgoing_addr(const ip::udp::endpoint& target) override {
    if (!target.address().is_v4()) return std::nullopt;
    return ip::make_address("127.0.0.1");
  }
};

// Node 2 announces one TCP listener whose handshakes name the wrong peer, so
// its address ends blacklisted; the per-peer task then waits between
// passes. What wakes it early, and what it dials then, is under test.
class DirectChangeTest : public DirectRpcTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    DirectRpcTest::SetUp();
    served->set_ip_collector(std::make_shared<node::IpCollector>(std::nullopt, nullptr, std::make_shared<LoopbackOnly>(),
                                                                 clock));
    served->add_running_listener(*Url::parse(fmt::format("tcp://0.0.0.0:{}", failing.port())));
    peers::register_direct_connector_service(*managers[2]->rpc_registry(), served);
    host->answer_peer = 99;
    host->record_versions[2] = 5;
    rpc::test::start(io, do_try_direct_connect(data(), 2), task);
    // The dial runs over a real loopback socket: the fake clock moves on
    // only once the sockets have had a good while (a slow sanitizer build,
    // a busy machine), or the dial's time-out would fire before its answer.
    auto blacklisted = [&] { return data()->addr_blacklist.contains({2, failing_url()}, clock->now()); };
    for (int i = 0; i < 200 && !blacklisted(); ++i) {
      for (int k = 0; k < 50 && !blacklisted(); ++k) pump();
      if (blacklisted()) break;
      if (auto next = clock->next_deadline()) clock->advance_to(*next);
    }
    ASSERT_TRUE(data()->addr_blacklist.contains({2, failing_url()}, clock->now()));
    pump();
    failed_dials = dialled(failing_url());
    check_for_changes(*data(), own, versions);  // the baseline
  }
  void TearDown() override {
    served->stop();
    DirectRpcTest::TearDown();
  }
  // Lets the tasks and the loopback sockets run a moment; the fake clock
  // stands still.
  void pump() {
    for (int i = 0; i < 5; ++i) {
      io.restart();
      io.run_for(std::chrono::milliseconds(2));
    }
  }
  // Runs until the task ends (a bound against a hang), without moving the
  // clock.
  void run_task_now() {
    const auto at = clock->now();
    for (int i = 0; i < 1000 && !*task; ++i) pump();
    ASSERT_EQ(clock->now(), at);
  }
  size_t dialled(const std::string& url) const {
    size_t n = 0;
    for (const auto& h : host->handshakes) n += h && h->remote_addr && h->remote_addr->str() == url;
    return n;
  }
  std::string failing_url() const { return fmt::format("tcp://127.0.0.1:{}", failing.port()); }
  std::string new_url() const { return fmt::format("tcp://127.0.0.1:{}", fresh.port()); }

  TcpSink failing{io};
  TcpSink fresh{io};
  std::shared_ptr<node::GlobalCtx> served = make_ctx("[network_identity]\nnetwork_name = \"garage\"\n");
  std::shared_ptr<std::optional<CoreResult<void>>> task = std::make_shared<std::optional<CoreResult<void>>>();
  size_t failed_dials = 0;
  std::optional<node::GlobalCtx::Reach> own;
  std::map<uint32_t, uint32_t> versions;
};

// The peer starts a new listener. Whoever announces a change first, the
// peer (a new record version) or this node (its own reach), the task dials
// the new address at once, and only that one.
TEST_P(DirectChangeTest, NewListenerIsDialledAtOnceOnEitherSidesChange) {
  served->add_running_listener(*Url::parse(fmt::format("tcp://0.0.0.0:{}", fresh.port())));
  host->answer_peer = 2;
  host->mark_direct = true;
  // Nothing announced yet: the task keeps to its pause.
  check_for_changes(*data(), own, versions);
  pump();
  EXPECT_EQ(dialled(new_url()), 0u);
  EXPECT_FALSE(*task);

  if (GetParam()) {
    ctx->add_running_listener(*Url::parse("tcp://0.0.0.0:11010"));
  } else {
    host->record_versions[2] = 6;
  }
  check_for_changes(*data(), own, versions);
  run_task_now();
  ASSERT_TRUE(*task) << "the task did not end on the direct connection";
  EXPECT_TRUE(**task);
  EXPECT_EQ(dialled(new_url()), 1u);
  EXPECT_EQ(dialled(failing_url()), failed_dials);  // blacklisted: its back-off is kept
}

// A peer whose connections churn bumps its record every second for two
// minutes: each bump wakes the task, but its questions for the peer's
// addresses keep to the pause table instead of coming once a second.
TEST_P(DirectChangeTest, ChurningPeerIsAskedWithinThePauseTable) {
  node::testing::LogCapture capture("tessarin::connector::direct", spdlog::level::trace);
  for (int s = 0; s < 120; ++s) {
    if (GetParam()) {
      ctx->add_running_listener(*Url::parse(fmt::format("tcp://0.0.0.0:{}", 20000 + s)));
    } else {
      ++host->record_versions[2];
    }
    check_for_changes(*data(), own, versions);
    pump();
    clock->advance(1s);
    pump();
  }
  const auto lines = capture.lines();
  const auto asks = std::count_if(lines.begin(), lines.end(),
                                  [](const std::string& l) { return l == "try direct connect to peer: 2"; });
  EXPECT_GE(asks, 2);  // the first nudge is answered at once
  EXPECT_LE(asks, 20);
  EXPECT_FALSE(*task);
  // A blacklisted peer ends the task at its next pass, so nothing is left
  // suspended when the test ends.
  data()->peer_blacklist.insert(2, clock->now() + std::chrono::hours(1));
  for (int i = 0; i < 100 && !*task; ++i) {
    if (auto next = clock->next_deadline()) clock->advance_to(*next);
    pump();
  }
  ASSERT_TRUE(*task);
}

INSTANTIATE_TEST_SUITE_P(Announcer, DirectChangeTest, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "own_reach" : "peer_record"); });

}  // namespace
}  // namespace tessarin::connector
