// Configuration patches on a running instance: what each section writes,
// that a refused patch writes nothing, and the list-edit procedure.
#include <gtest/gtest.h>

#include "instance/config_patch.h"
#include "instance/effective_acl.h"
#include "instance/instance_api.h"
#include "instance_fixture.h"
#include "patch_builders.h"
#include "proto/convert.h"

namespace tessarin::instance {
namespace {

namespace pbc = pb::api::config;
using testing::InstanceFixture;
using testing::string_patch;

constexpr const char* kNode = "listeners = []\n[network_identity]\nnetwork_name = \"n\"\nnetwork_secret = \"s\"\n";

Url url(const char* text) { return *Url::parse(text); }

pbc::UrlPatch url_patch(int action, std::optional<const char*> text) {
  pbc::UrlPatch p;
  p.action = static_cast<decltype(p.action)>(action);
  if (text) p.url = proto::url_to_pb(url(*text));
  return p;
}

pbc::PortForwardPatch forward_patch(int action, uint16_t port) {
  pbc::PortForwardPatch p;
  p.action = static_cast<decltype(p.action)>(action);
  pb::common::PortForwardConfigPb cfg;
  cfg.bind_addr = proto::socket_addr_to_pb({boost::asio::ip::make_address("0.0.0.0"), port});
  cfg.dst_addr = proto::socket_addr_to_pb({boost::asio::ip::make_address("10.0.0.2"), port});
  p.cfg = cfg;
  return p;
}

struct PatchTest : InstanceFixture {
  void SetUp() override { ASSERT_TRUE(start(kNode)); }

  Result<pbc::PatchConfigResponse> patch(pbc::InstanceConfigPatch p) {
    InstanceApi api(inst);
    pbc::PatchConfigRequest req;
    req.patch = std::move(p);
    return test::run_until_done(io, api.patch_config(std::move(req)));
  }
  config::ConfigLoader& cfg() { return inst->global_ctx()->config(); }
  std::vector<std::string> connectors() {
    std::vector<std::string> out;
    for (const auto& c : test::run_until_done(io, inst->connectors()->list_connectors())) out.push_back(c.url.str());
    return out;
  }
  size_t config_patched_events(node::EventBusReceiver& rx) {
    size_t n = 0;
    for (auto e = rx.try_recv(); e; e = rx.try_recv()) n += std::holds_alternative<node::event::ConfigPatched>(*e);
    return n;
  }
};

TEST_F(PatchTest, RequestWithoutPatchChangesNothing) {
  auto rx = inst->global_ctx()->subscribe();
  InstanceApi api(inst);
  ASSERT_TRUE(test::run_until_done(io, api.patch_config({})));
  EXPECT_EQ(config_patched_events(rx), 0u);
}

TEST_F(PatchTest, HostnameReachesConfigurationAndContextAndIsAnnounced) {
  auto rx = inst->global_ctx()->subscribe();
  pbc::InstanceConfigPatch p;
  p.hostname = "renamed";
  ASSERT_TRUE(patch(p));
  EXPECT_EQ(cfg().get_hostname(), "renamed");
  EXPECT_EQ(inst->global_ctx()->get_hostname(), "renamed");
  EXPECT_EQ(config_patched_events(rx), 1u);
}

TEST_F(PatchTest, PortForwardEditsApplyInOrder) {
  pbc::InstanceConfigPatch add;
  add.port_forwards = {forward_patch(0, 80), forward_patch(0, 80)};
  ASSERT_TRUE(patch(add));
  EXPECT_EQ(cfg().get_port_forwards().size(), 2u);  // no duplicate check

  pbc::InstanceConfigPatch clear_then_add;
  clear_then_add.port_forwards = {forward_patch(2, 0), forward_patch(0, 443)};
  ASSERT_TRUE(patch(clear_then_add));
  ASSERT_EQ(cfg().get_port_forwards().size(), 1u);
  EXPECT_EQ(cfg().get_port_forwards()[0].bind_addr.port(), 443);
  EXPECT_EQ(cfg().get_port_forwards()[0].proto, "tcp");
}

TEST_F(PatchTest, ConnectorEntryWithoutUrlEndsTheSectionOnly) {
  pbc::InstanceConfigPatch p;
  p.connectors = {url_patch(0, "tcp://10.1.1.1:11010"), url_patch(0, std::nullopt), url_patch(0, "tcp://10.1.1.2:11010")};
  p.hostname = "after";
  ASSERT_TRUE(patch(p));
  EXPECT_EQ(connectors(), std::vector<std::string>{"tcp://10.1.1.1:11010"});
  EXPECT_EQ(cfg().get_hostname(), "after");
}

// A refused patch leaves every setting as it was and announces nothing.
TEST_F(PatchTest, RefusedPatchWritesNothing) {
  struct Case {
    const char* name;
    std::function<void(pbc::InstanceConfigPatch&)> fill;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"bad whitelist item",
       [](auto& p) {
         p.acl.emplace();
         p.acl->tcp_whitelist = {string_patch(0, "90-80")};
       },
       "Start port must be <= end port in range: 90-80"},
      {"rule entry that cannot be taken",
       [](auto& p) {
         p.acl.emplace();
         pb::acl::Rule r;
         r.name = "block_db";
         r.enabled = true;
         r.action = static_cast<int32_t>(pb::acl::Action::Drop);
         r.source_ips = {"10.0.0.2/24"};
         pb::acl::Chain c;
         c.name = "inbound";
         c.chain_type = static_cast<int32_t>(pb::acl::ChainType::Inbound);
         c.enabled = true;
         c.rules = {r};
         p.acl->acl.emplace();
         p.acl->acl->acl_v1.emplace();
         p.acl->acl->acl_v1->chains = {c};
         p.acl->tcp_whitelist = {string_patch(0, "80")};
       },
       "ACL rule `block_db` of chain `inbound`: source_ips entry \"10.0.0.2/24\" is refused: host bits are set "
       "beyond the prefix (the network is 10.0.0.0/24)"},
      {"connector not listed", [](auto& p) { p.connectors = {url_patch(1, "tcp://10.9.9.9:1")}; }, "Not found"},
      {"mapped cidr of another length",
       [](auto& p) {
         pbc::ProxyNetworkPatch e;
         e.cidr = proto::ipv4_inet_to_pb(boost::asio::ip::make_network_v4("10.5.0.0/24"));
         e.mapped_cidr = proto::ipv4_inet_to_pb(boost::asio::ip::make_network_v4("10.6.0.0/16"));
         p.proxy_networks = {e};
       },
       "Mapped CIDR must have the same network length as the original CIDR: 10.5.0.0/24 != 10.6.0.0/16"},
      {"unparsable public prefix", [](auto& p) { p.ipv6_public_addr_prefix = "not a prefix"; },
       "failed to parse ipv6 public address prefix: not a prefix"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rx = inst->global_ctx()->subscribe();
    pbc::InstanceConfigPatch p;
    p.hostname = "must-not-change";
    p.port_forwards = {forward_patch(0, 22)};
    p.connectors = {url_patch(0, "tcp://10.1.1.1:11010")};
    c.fill(p);
    auto r = patch(p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
    EXPECT_EQ(cfg().get_hostname(), "test-computer");
    EXPECT_TRUE(cfg().get_port_forwards().empty());
    EXPECT_TRUE(cfg().get_tcp_whitelist().empty());
    EXPECT_TRUE(cfg().get_proxy_cidrs().empty());
    EXPECT_TRUE(connectors().empty());
    EXPECT_EQ(config_patched_events(rx), 0u);
  }
}

TEST(ListEdits, ApplyAfterLoggingInOrder) {
  using E = ListEdit<std::string>;
  struct Case {
    const char* name;
    std::vector<std::string> start;
    std::vector<E> edits;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"add appends duplicates", {"a"}, {{0, "a"}}, {"a", "a"}},
      {"remove drops every equal", {"a", "b", "a"}, {{1, "a"}}, {"b"}},
      {"clear then add", {"a", "b"}, {{2, std::nullopt}, {0, "c"}}, {"c"}},
      {"no value is ignored", {"a"}, {{0, std::nullopt}, {1, std::nullopt}}, {"a"}},
      {"unknown action is ignored", {"a"}, {{7, "x"}}, {"a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(apply_list_edits(c.start, c.edits, "text", [](const std::string& s) { return s; }), c.want);
  }
}

TEST(EffectiveAcl, WhitelistsBecomeOneInboundChain) {
  struct Case {
    const char* name;
    std::vector<std::string> tcp, udp;
    std::vector<std::pair<std::string, uint32_t>> rules;  // name, priority
  };
  const std::vector<Case> cases = {
      {"tcp only", {"80", "8000-8100"}, {}, {{"tcp_whitelist", 1000}, {"tcp_whitelist_deny_other", 0}}},
      {"udp only", {}, {"53"}, {{"udp_whitelist", 1000}, {"udp_whitelist_deny_other", 0}}},
      {"both",
       {"22"},
       {"53"},
       {{"tcp_whitelist", 1000}, {"tcp_whitelist_deny_other", 0}, {"udp_whitelist", 999}, {"udp_whitelist_deny_other", 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto acl = build_effective_acl(std::nullopt, c.tcp, c.udp);
    ASSERT_TRUE(acl && *acl && (*acl)->acl_v1);
    ASSERT_EQ((*acl)->acl_v1->chains.size(), 1u);
    const auto& chain = (*acl)->acl_v1->chains[0];
    EXPECT_EQ(chain.name, "inbound_whitelist");
    EXPECT_TRUE(chain.enabled);
    std::vector<std::pair<std::string, uint32_t>> got;
    for (const auto& r : chain.rules) got.emplace_back(r.name, r.priority);
    EXPECT_EQ(got, c.rules);
  }
  // Nothing to add: the configured ACL as it is (here none).
  auto none = build_effective_acl(std::nullopt, {}, {});
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

}  // namespace
}  // namespace tessarin::instance
