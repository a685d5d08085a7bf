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
#include "support/instance_pair.h"
#include "support/packets.h"
#include "tunnel/ring.h"

namespace tessarin::instance {
namespace {

namespace asio = boost::asio;
namespace pbc = pb::api::config;
using namespace std::chrono_literals;
using testing::string_patch;

enum Proto : uint8_t { kTcp = 6, kUdp = 17 };

// An IPv4 TCP or UDP packet from 10.144.0.2:`sport` to 10.144.0.1:`dport`.
std::vector<uint8_t> probe(Proto proto, uint16_t dport, uint16_t sport) {
  return test::first_packet(proto, "10.144.0.2", sport, "10.144.0.1", dport);
}

struct PeerPatchTest : test::InstancePair<> {
  void patch(pbc::AclPatch acl) {
    pbc::PatchConfigRequest req;
    req.patch.emplace();
    req.patch->acl = std::move(acl);
    auto r = test::run_until_done(io, InstanceApi(guarded.inst).patch_config(std::move(req)));
    ASSERT_TRUE(r) << r.error().full_text();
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
