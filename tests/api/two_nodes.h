// Two nodes in one process on one fake clock, each with its management
// services: "guarded" (10.144.0.1) listens on its ring, "other" (10.144.0.2)
// dials it. Both have adapters in memory, so a test sees what the data path
// delivers to a node's host, and fake interface configurers, so it sees the
// routes a node installs.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/services.h"
#include "async/channel.h"
#include "base/byte_order.h"
#include "instance/instance.h"
#include "nic/fakes.h"
#include "peers/map/credential_manager.h"
#include "node/ctx_fixture.h"
#include "platform/registry.h"
#include "rpc/util.h"
#include "support/co_run.h"
#include "tunnel/ring.h"

namespace tessarin::api::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

inline constexpr std::string_view kSecret = "fleet-secret-7c41";

using nic::test::MemoryAdapter;
using nic::test::MemoryTun;

struct Node {
  std::shared_ptr<MemoryAdapter> adapter = std::make_shared<MemoryAdapter>();
  std::shared_ptr<nic::test::FakeIfConfigurer> if_config = std::make_shared<nic::test::FakeIfConfigurer>();
  std::shared_ptr<instance::Instance> inst;
  std::shared_ptr<async::TaskSet> calls;
  std::shared_ptr<InstanceApiServices> api;
};

enum Proto : uint8_t { kTcp = 6, kUdp = 17 };

// An IPv4 TCP SYN or UDP datagram from `src`:`sport` to `dst`:`dport`.
inline std::vector<uint8_t> probe(Proto proto, uint16_t dport, uint16_t sport, std::string_view src = "10.144.0.2",
                                  std::string_view dst = "10.144.0.1") {
  const size_t transport = proto == kTcp ? 20 : 8;
  std::vector<uint8_t> p(20 + transport + 4, 0);
  p[0] = 0x45;
  store_u16_be(p.data() + 2, static_cast<uint16_t>(p.size()));
  p[8] = 64;
  p[9] = proto;
  store_u32_be(p.data() + 12, asio::ip::make_address_v4(src).to_uint());
  store_u32_be(p.data() + 16, asio::ip::make_address_v4(dst).to_uint());
  store_u16_be(p.data() + 20, sport);
  store_u16_be(p.data() + 22, dport);
  if (proto == kTcp) {
    p[32] = 0x50;
    p[33] = 0x02;
  } else {
    store_u16_be(p.data() + 24, static_cast<uint16_t>(transport + 4));
  }
  return p;
}

struct TwoNodes : ::testing::Test {
  asio::io_context io;
  std::shared_ptr<async::FakeClock> clock = std::make_shared<async::FakeClock>();
  Node guarded, other;
  // More configuration lines for each node; a derived fixture sets them
  // before SetUp.
  std::string guarded_extra, other_extra;
  int64_t wall_seconds = 1'700'000'000;  // what credential expiry reads

  instance::InstanceOptions options(const Node& n) {
    auto adapter = n.adapter;
    instance::InstanceOptions o;
    o.services.clock = clock;
    o.services.make_credential_manager = [this](std::optional<std::filesystem::path> file) {
      return std::make_shared<peers::CredentialManager>(std::move(file), [this] { return wall_seconds; });
    };
    o.services.local_addr_source = std::make_shared<node::testing::EmptyAddrSource>();
    o.services.make_stun_collector = [] { return std::make_shared<node::IdleStunInfoCollector>(); };
    nic::PlatformServices p;
    p.open_tun = [adapter](asio::any_io_executor, const platform::TunDeviceConfig& c)
        -> Result<std::unique_ptr<platform::TunDevice>> { return std::make_unique<MemoryTun>(adapter, c.name); };
    p.interface_addresses = [] { return Result<std::vector<IfAddr>>{}; };
    p.if_config = n.if_config;
    p.registry = platform::make_network_registry();
    o.platform = std::move(p);
    return o;
  }

  void start(Node& n, const std::string& extra, const std::string& network = "fleet",
             std::string_view secret = kSecret) {
    auto loader = config::TomlConfigLoader::from_str(
        "listeners = []\nstun_servers = []\nstun_servers_v6 = []\n" + extra + "\n[network_identity]\nnetwork_name = \"" +
        network + "\"\nnetwork_secret = \"" + std::string(secret) + "\"\n");
    ASSERT_TRUE(loader) << loader.error().full_text();
    loader->set_computer_name_source([] { return std::string("test-computer"); });
    auto made = instance::Instance::create(io.get_executor(), std::move(*loader), options(n));
    ASSERT_TRUE(made) << made.error().full_text();
    n.inst = *made;
    auto r = test::run_until_done(io, n.inst->run());
    ASSERT_TRUE(r) << r.error().full_text();
    n.calls = std::make_shared<async::TaskSet>(io.get_executor());
    n.api = std::make_shared<InstanceApiServices>(launcher::StartedNode{n.inst, n.calls},
                                                  ServicesOptions{.clock = clock});
  }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(start(guarded, "hostname = \"guarded\"\nipv4 = \"10.144.0.1/24\"\n" + guarded_extra));
    ASSERT_NO_FATAL_FAILURE(start(other, "hostname = \"other\"\nipv4 = \"10.144.0.2/24\"\n" + other_extra +
                                             "\n[[peer]]\nuri = \"ring://" + tunnel::ring_id_text(guarded.inst->id()) +
                                             "\""));
    const auto a = asio::ip::make_address_v4("10.144.0.1"), b = asio::ip::make_address_v4("10.144.0.2");
    for (int i = 0; i < 600 && !(other.inst->route()->get_peer_id_by_ipv4(a) &&
                                 guarded.inst->route()->get_peer_id_by_ipv4(b));
         ++i) {
      step();
    }
    ASSERT_EQ(other.inst->route()->get_peer_id_by_ipv4(a), guarded.inst->my_peer_id());
    ASSERT_EQ(guarded.inst->route()->get_peer_id_by_ipv4(b), other.inst->my_peer_id());
  }

  void stop(Node& n) {
    if (n.calls) n.calls->stop();
    if (n.inst) n.inst->stop();
    n.inst.reset();
  }

  void TearDown() override {
    stop(other);
    stop(guarded);
    rpc::test::settle(io);
  }

  void step() {
    clock->advance(100ms);
    rpc::test::settle(io);
  }

  // The JSON text of a call by name on `n`, or the failure's display text.
  std::string call(Node& n, const std::string& method, const std::string& params = "{}") {
    auto v = proto::parse_structured(params);
    EXPECT_TRUE(v) << params;
    auto r = test::run_until_done(io, n.api->json_call({}, method, v ? std::move(*v) : proto::SValue{}));
    return r ? *r : r.error().to_string();
  }

  // Whether a packet that "other"'s host sends reaches "guarded"'s host.
  bool arrives(const std::vector<uint8_t>& packet) { return arrives(packet, other, guarded); }

  // Whether a packet that `from`'s host sends reaches `to`'s host.
  bool arrives(const std::vector<uint8_t>& packet, Node& from, Node& to) {
    to.adapter->written.clear();
    EXPECT_TRUE(from.adapter->reads.try_send(packet));
    for (int i = 0; i < 3; ++i) step();
    for (const auto& w : to.adapter->written) {
      if (w == packet) return true;
    }
    return false;
  }
};

}  // namespace tessarin::api::testing
