// A cone attempt as one node makes it against a peer's punch server over the
// in-process RPC network: the attempt's own socket gets its public address
// (with a gateway mapping where one can be had) and holds the mapping only
// while the attempt runs. Punch datagrams are recorded, never put on a wire.
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include "connector/fixture.h"
#include "connector/udp_hole_punch/client.h"
#include "rpc/util.h"

// GCC 12 with the sanitizers misreads Asio's recycled coroutine frames as a
// new/delete mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tessarin::connector::punch {
namespace {

namespace ip = boost::asio::ip;
using namespace std::chrono_literals;

const auto kServerWan = ip::make_address_v4("11.51.100.12");
const Endpoint kClientMapped(ip::make_address_v4("11.51.100.11"), 7000);

struct ConeCase {
  const char* name;
  bool gateway_mapping;  // the client's gateway grants a mapping
  bool stun_answers;     // the client learns its public address
};

class ConeClient : public ::testing::TestWithParam<ConeCase> {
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
    host->stub = [this](uint32_t peer) { return std::optional(managers[1]->stub(peer, "")); };

    PunchEnv served;
    served.ex = io.get_executor();
    served.clock = clock;
    served.send_datagram = [this](const UdpSocketPtr&, const Endpoint& to, std::span<const uint8_t>) {
      server_sent.push_back(to);
    };
    served.public_addr = [](Url, UdpSocketPtr s) -> asio::awaitable<Result<nat::PublicAddr>> {
      co_return nat::PublicAddr{Endpoint(kServerWan, s->local_endpoint().port()), std::nullopt};
    };
    served.vouched_addrs = [](uint32_t peer, bool) -> asio::awaitable<std::vector<ip::address>> {
      if (peer == 1) co_return std::vector<ip::address>{kClientMapped.address()};
      co_return std::vector<ip::address>{};
    };
    server = std::make_shared<UdpPunchServer>(served, std::make_shared<SymLock>(), 1);
    server->start();
    register_udp_punch_service(*managers[2]->rpc_registry(), server);

    PunchEnv env;
    env.ex = io.get_executor();
    env.clock = clock;
    env.host = host;
    env.send_datagram = [this](const UdpSocketPtr&, const Endpoint& to, std::span<const uint8_t>) {
      client_sent.push_back(to);
    };
    env.public_addr = [this](Url url, UdpSocketPtr s) -> asio::awaitable<Result<nat::PublicAddr>> {
      asked.push_back({url.str(), s->local_endpoint().port()});
      if (!GetParam().stun_answers) co_return make_error("no stun answer");
      nat::PublicAddr a{kClientMapped, std::nullopt};
      if (GetParam().gateway_mapping) {
        auto [tx, rx] = async::make_oneshot<bool>();
        a.lease = nat::UdpPortMappingLease{std::move(tx), "igd", kClientMapped.port()};
        asio::co_spawn(
            io,
            [this, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
              (void)co_await rx.recv();
              lease_dropped_at = clock->now();
            },
            asio::detached);
      }
      co_return a;
    };
    env.stun_info = [this] { return stun; };
    client = std::make_shared<UdpPunchClient>(env, std::make_shared<SymLock>());
  }
  void TearDown() override {
    server->stop();
    managers.clear();
    for (auto& [id, ch] : net->inbox) ch->close();
    rpc::test::settle(io);
  }

  // Runs the attempt, moving the fake clock to each next wake-up.
  AttemptResult attempt() {
    auto slot = std::make_shared<std::optional<AttemptResult>>();
    rpc::test::start(io, client->cone_attempt(2), slot);
    for (int i = 0; i < 1000 && !*slot; ++i) {
      rpc::test::settle(io);
      if (*slot) break;
      if (auto next = clock->next_deadline()) clock->advance_to(*next);
    }
    if (!*slot) {
      ADD_FAILURE() << "attempt stuck";
      return make_error("stuck");
    }
    ended_at = clock->now();
    rpc::test::settle(io);
    return std::move(**slot);
  }

  asio::io_context io;
  std::shared_ptr<async::FakeClock> clock = std::make_shared<async::FakeClock>();
  std::shared_ptr<rpc::test::LoopbackNet> net = std::make_shared<rpc::test::LoopbackNet>();
  std::map<uint32_t, std::unique_ptr<rpc::PeerRpcManager>> managers;
  std::shared_ptr<testing::FakeHost> host = std::make_shared<testing::FakeHost>();
  std::shared_ptr<UdpPunchServer> server;
  std::shared_ptr<UdpPunchClient> client;
  std::vector<Endpoint> server_sent;
  std::vector<Endpoint> client_sent;
  std::vector<std::pair<std::string, uint16_t>> asked;  // URL and socket port
  std::optional<async::TimePoint> lease_dropped_at;
  async::TimePoint ended_at{};
  pb::common::StunInfo stun;  // this node's NAT findings
};

TEST_P(ConeClient, TheAttemptsSocketIsMappedForTheAttemptAlone) {
  const auto& c = GetParam();
  auto r = attempt();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].first, "udp://0.0.0.0:" + std::to_string(asked[0].second))
      << "the mapping is asked for the attempt's own socket";
  if (!c.stun_answers) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "failed to resolve udp public addr for cone hole punch");
    EXPECT_TRUE(server_sent.empty()) << "no punch request without the own public address";
    return;
  }
  ASSERT_TRUE(r) << r.error().full_text();
  EXPECT_FALSE(r->has_value()) << "nothing arrived, so no path";
  // The peer punches towards the address the attempt learnt for its socket.
  EXPECT_EQ(server_sent, std::vector<Endpoint>(kConePacketsPerBatch * kConeBatches, kClientMapped));
  EXPECT_FALSE(client_sent.empty());
  for (const auto& to : client_sent) EXPECT_EQ(to.address(), kServerWan);
  if (c.gateway_mapping) {
    ASSERT_TRUE(lease_dropped_at.has_value()) << "the mapping ends with the attempt";
    EXPECT_EQ(*lease_dropped_at, ended_at);
  } else {
    EXPECT_FALSE(lease_dropped_at.has_value());
  }
}

// Without a public address of its own no attempt can succeed: the task
// backs off (each attempt costs the relay a round of RPCs) instead of
// trying every second, and tries again soon after the findings change.
class HopelessClient : public ConeClient {
 protected:
  void run_until(const std::function<bool()>& done, async::Duration limit) {
    const auto start = clock->now();
    while (!done() && clock->now() - start < limit) {
      rpc::test::settle(io);
      if (done()) break;
      auto next = clock->next_deadline();
      if (!next) break;
      clock->advance_to(*next);
    }
    rpc::test::settle(io);
  }
};

TEST_P(HopelessClient, AttemptsWithoutAPublicAddressBackOffUntilTheFindingsChange) {
  auto task = std::make_shared<std::optional<peers::CoreResult<void>>>();
  async::TaskSet tasks(io.get_executor());
  tasks.spawn(
      [](std::shared_ptr<UdpPunchClient> c, auto out) -> asio::awaitable<void> {
        *out = co_await c->run_task(PunchTaskInfo{2, udp_nat_type_from(0), udp_nat_type_from(0)});
      }(client, task),
      "punch task");
  run_until([] { return false; }, 10min);
  EXPECT_GE(asked.size(), 3u);
  EXPECT_LE(asked.size(), 8u) << "one attempt a second would be 600";
  EXPECT_FALSE(*task);

  const size_t before = asked.size();
  stun.udp_nat_type = 1;
  stun.public_ip = {"11.51.100.11"};
  const auto changed = clock->now();
  run_until([&] { return asked.size() > before; }, 10min);
  EXPECT_EQ(asked.size(), before + 1);
  EXPECT_LE(clock->now() - changed, kFindingsCheck + 1s);
  EXPECT_FALSE(*task);
  tasks.stop();
  rpc::test::settle(io);
}

INSTANTIATE_TEST_SUITE_P(Cases, HopelessClient, ::testing::Values(ConeCase{"NoPublicAddress", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Cases, ConeClient,
                         ::testing::Values(ConeCase{"GatewayMapping", true, true},
                                           ConeCase{"StunOnly", false, true},
                                           ConeCase{"NoPublicAddress", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tessarin::connector::punch
