// Access-rule patches on a node that has a peer: the peer dials it over a
// ring tunnel, the node's port whitelists and then its ACL are patched at
// run time, and what reaches the node's adapter from the peer shows the
// rules in force; both nodes then stop cleanly.
#include <gtest/gtest.h>

#include "acl/acl_builders.h"
#include "base/byte_order.h"
#include "instance/instance.h"
#include "instance/instance_api.h"
#include "nic/fakes.h"
#include "node/ctx_fixture.h"
#include "patch_builders.h"
#include "platform/registry.h"
#include "rpc/util.h"
#include "support/co_run.h"
#include "tunnel/ring.h"

namespace tessarin::instance {
namespace {

namespace asio = boost::asio;
namespace pbc = pb::api::config;
using namespace std::chrono_literals;
using testing::string_patch;

using nic::test::MemoryAdapter;
using nic::test::MemoryTun;

struct Node {
  std::shared_ptr<MemoryAdapter> adapter = std::make_shared<MemoryAdapter>();
  std::shared_ptr<Instance> inst;
};

enum Proto : uint8_t { kTcp = 6, kUdp = 17 };

// An IPv4 TCP or UDP packet from 10.144.0.2:`sport` to 10.144.0.1:`dport`.
std::vector<uint8_t> probe(Proto proto, uint16_t dport, uint16_t sport) {
  const size_t transport = proto == kTcp ? 20 : 8;
  std::vector<uint8_t> p(20 + transport + 4, 0);
  p[0] = 0x45;
  store_u16_be(p.data() + 2, static_cast<uint16_t>(p.size()));
  p[8] = 64;
  p[9] = proto;
  store_u32_be(p.data() + 12, asio::ip::make_address_v4("10.144.0.2").to_uint());
  store_u32_be(p.data() + 16, asio::ip::make_address_v4("10.144.0.1").to_uint());
  store_u16_be(p.data() + 20, sport);
  store_u16_be(p.data() + 22, dport);
  if (proto == kTcp) {
    p[32] = 0x50;  // header length 20
    p[33] = 0x02;  // SYN
  } else {
    store_u16_be(p.data() + 24, static_cast<uint16_t>(transport + 4));
  }
  return p;
}

// "guarded" (10.144.0.1) listens on its ring only; "other" (10.144.0.2)
// dials it. Both have adapters in memory and run on one fake clock.
struct PeerPatchTest : ::testing::Test {
  asio::io_context io;
  std::shared_ptr<async::FakeClock> clock = std::make_shared<async::FakeClock>();
  Node guarded, other;

  InstanceOptions options(std::shared_ptr<MemoryAdapter> adapter) {
    InstanceOptions o;
    o.services.clock = clock;
    o.services.local_addr_source = std::make_shared<node::testing::EmptyAddrSource>();
    o.services.make_stun_collector = [] { return std::make_shared<node::IdleStunInfoCollector>(); };
    nic::PlatformServices p;
    p.open_tun = [adapter](asio::any_io_executor, const platform::TunDeviceConfig& c)
        -> Result<std::unique_ptr<platform::TunDevice>> { return std::make_unique<MemoryTun>(adapter, c.name); };
    p.interface_addresses = [] { return Result<std::vector<IfAddr>>{}; };
    p.if_config = std::make_shared<nic::test::FakeIfConfigurer>();
    p.registry = platform::make_network_registry();
    o.platform = std::move(p);
    return o;
  }

  void start(Node& n, const std::string& extra) {
    auto loader = config::TomlConfigLoader::from_str(
        "listeners = []\nstun_servers = []\nstun_servers_v6 = []\n" + extra +
        "\n[network_identity]\nnetwork_name = \"fleet\"\nnetwork_secret = \"fleet-secret\"\n");
    ASSERT_TRUE(loader) << loader.error().full_text();
    loader->set_computer_name_source([] { return std::string("test-computer"); });
    auto made = Instance::create(io.get_executor(), std::move(*loader), options(n.adapter));
    ASSERT_TRUE(made) << made.error().full_text();
    n.inst = *made;
    auto r = test::run_until_done(io, n.inst->run());
    ASSERT_TRUE(r) << r.error().full_text();
  }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(start(guarded, "ipv4 = \"10.144.0.1/24\""));
    ASSERT_NO_FATAL_FAILURE(start(other, "ipv4 = \"10.144.0.2/24\"\n[[peer]]\nuri = \"ring://" +
                                             tunnel::ring_id_text(guarded.inst->id()) + "\""));
    // Each side learns the other's address through route sync.
    const auto a = asio::ip::make_address_v4("10.144.0.1"), b = asio::ip::make_address_v4("10.144.0.2");
    for (int i = 0; i < 600 && !(other.inst->route()->get_peer_id_by_ipv4(a) &&
                                 guarded.inst->route()->get_peer_id_by_ipv4(b));
         ++i) {
      step();
    }
    ASSERT_EQ(other.inst->route()->get_peer_id_by_ipv4(a), guarded.inst->my_peer_id());
    ASSERT_EQ(guarded.inst->route()->get_peer_id_by_ipv4(b), other.inst->my_peer_id());
  }

  void TearDown() override {
    for (auto* n : {&other, &guarded}) {
      if (n->inst) n->inst->stop();
    }
    other.inst.reset();
    guarded.inst.reset();
    rpc::test::settle(io);
  }

  void step() {
    clock->advance(100ms);
    rpc::test::settle(io);
  }

  void patch(pbc::AclPatch acl) {
    pbc::PatchConfigRequest req;
    req.patch.emplace();
    req.patch->acl = std::move(acl);
    auto r = test::run_until_done(io, InstanceApi(guarded.inst).patch_config(std::move(req)));
    ASSERT_TRUE(r) << r.error().full_text();
  }

  // Whether a packet that "other"'s host sends reaches "guarded"'s adapter.
  bool arrives(const std::vector<uint8_t>& packet) {
    guarded.adapter->written.clear();
    EXPECT_TRUE(other.adapter->reads.try_send(packet));
    for (int i = 0; i < 3; ++i) step();
    for (const auto& w : guarded.adapter->written) {
      if (w == packet) return true;
    }
    return false;
  }
};

TEST_F(PeerPatchTest, WhitelistAndAclPatchesRuleThePeersTraffic) {
  using acl::testing::make_acl;
  using acl::testing::make_chain;
  using acl::testing::make_rule;
  struct Probe {
    Proto proto;
    uint16_t port;
    bool passes;
  };
  struct Case {
    const char* name;
    std::optional<pbc::AclPatch> patch;  // none: the node as started
    std::vector<Probe> probes;
  };
  pbc::AclPatch whitelists;
  whitelists.tcp_whitelist = {string_patch(0, "80")};
  whitelists.udp_whitelist = {string_patch(0, "53"), string_patch(0, "5000-5010")};

  // Whitelists cleared; an inbound chain that drops all but TCP port 22.
  pbc::AclPatch rules;
  auto ssh = make_rule("ssh", 100, pb::acl::Action::Allow, pb::acl::Protocol::Tcp);
  ssh.ports = {"22"};
  rules.acl = make_acl({make_chain(pb::acl::ChainType::Inbound, pb::acl::Action::Drop, {ssh})});
  rules.tcp_whitelist = {string_patch(2, "")};
  rules.udp_whitelist = {string_patch(2, "")};

  const std::vector<Case> cases = {
      {"no rules", std::nullopt, {{kTcp, 22, true}, {kTcp, 80, true}, {kUdp, 53, true}, {kUdp, 5353, true}}},
      {"whitelists",
       whitelists,
       {{kTcp, 22, false}, {kTcp, 80, true}, {kUdp, 53, true}, {kUdp, 5005, true}, {kUdp, 5353, false}}},
      {"acl", rules, {{kTcp, 22, true}, {kTcp, 80, false}, {kUdp, 53, false}, {kUdp, 5005, false}}},
  };
  uint16_t sport = 40000;  // a fresh flow per probe: no tracked state carries over
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.patch) {
      ASSERT_NO_FATAL_FAILURE(patch(*c.patch));
    }
    for (const auto& p : c.probes) {
      SCOPED_TRACE(::testing::Message() << (p.proto == kTcp ? "tcp " : "udp ") << p.port);
      EXPECT_EQ(arrives(probe(p.proto, p.port, sport++)), p.passes);
    }
  }

  // Both nodes stop and nothing of theirs lives on.
  std::weak_ptr<Instance> weak_guarded = guarded.inst, weak_other = other.inst;
  other.inst->stop();
  guarded.inst->stop();
  other.inst.reset();
  guarded.inst.reset();
  rpc::test::settle(io);
  EXPECT_TRUE(weak_guarded.expired());
  EXPECT_TRUE(weak_other.expired());
}

}  // namespace
}  // namespace tessarin::instance
