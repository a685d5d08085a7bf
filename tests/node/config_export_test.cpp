#include <gtest/gtest.h>

#include "node/config_export.h"
#include "node/ctx_fixture.h"

namespace tessarin::node {
namespace {

using testing::CtxFixture;

ManageNetworkConfig export_of(std::string_view toml) {
  auto loader = config::TomlConfigLoader::from_str(toml);
  if (!loader) ADD_FAILURE() << loader.error().full_text();
  return network_config_from_loader(*loader);
}

TEST(ConfigExport, DefaultConfiguration) {
  auto c = export_of("");
  EXPECT_FALSE(c.hostname);  // the computer's own name
  EXPECT_EQ(c.dhcp, false);
  EXPECT_EQ(c.network_name, "default");
  EXPECT_EQ(c.networking_method, 1);
  ASSERT_TRUE(c.instance_id);
  EXPECT_EQ(c.instance_id->size(), 36u);
  EXPECT_FALSE(c.instance_recv_bps_limit);
  EXPECT_EQ(c.mtu, 1380);
  EXPECT_EQ(c.disable_ipv6, false);
  EXPECT_EQ(c.disable_encryption, false);
  EXPECT_EQ(c.multi_thread, true);
  EXPECT_EQ(c.bind_device, true);
  EXPECT_EQ(c.enable_relay_network_whitelist, false);
  EXPECT_TRUE(c.relay_network_whitelist.empty());
  EXPECT_FALSE(c.virtual_ipv4);
  EXPECT_FALSE(c.network_length);
  EXPECT_FALSE(c.ipv6_public_addr_provider);
  EXPECT_FALSE(c.enable_manual_routes);
  EXPECT_FALSE(c.enable_socks5);
  EXPECT_FALSE(c.enable_vpn_portal);
  EXPECT_FALSE(c.secure_mode);
  EXPECT_FALSE(c.acl);
  EXPECT_FALSE(c.credential_file);
  EXPECT_EQ(c.dev_name, "");
  for (auto* never : {&c.public_server_url, &c.encryption_algorithm}) EXPECT_FALSE(*never);
  for (auto* never : {&c.quic_listen_port, &c.data_compress_algo}) EXPECT_FALSE(*never);
  EXPECT_FALSE(c.advanced_settings);
}

TEST(ConfigExport, ConfiguredValues) {
  auto c = export_of(R"(
hostname = "host-b"
ipv4 = "10.144.0.5/24"
ipv6_public_addr_provider = true
ipv6_public_addr_prefix = "2001:db8::/64"
listeners = ["tcp://0.0.0.0:11010"]
mapped_listeners = ["tcp://203.0.113.5:11010"]
exit_nodes = ["10.0.0.9", "fd00::9"]
routes = ["10.1.0.0/16", "10.2.3.4"]
socks5_proxy = "socks5://0.0.0.0:1080"
vpn_portal_config = ["10.14.14.0/24", "0.0.0.0:11013"]
credential_file = "/etc/node/cred.json"
proxy_network = [{ cidr = "10.1.0.0/16", mapped_cidr = "10.99.0.0/16" }, { cidr = "10.2.0.0/16" }]
[network_identity]
network_name = "net1"
network_secret = "s3cret"
[[peer]]
uri = "tcp://198.51.100.1:11010"
peer_public_key = "a2V5"
[[port_forward]]
proto = "udp"
bind_addr = "[::]:53"
dst_addr = "[fd00::2]:5353"
[flags]
relay_network_whitelist = "net-a  net-b"
instance_recv_bps_limit = 1000
use_smoltcp = true
)");
  EXPECT_EQ(c.hostname, "host-b");
  EXPECT_EQ(c.virtual_ipv4, "10.144.0.5");
  EXPECT_EQ(c.network_length, 24);
  EXPECT_EQ(c.ipv6_public_addr_provider, true);
  EXPECT_EQ(c.ipv6_public_addr_prefix, "2001:db8::/64");
  EXPECT_EQ(c.network_name, "net1");
  EXPECT_EQ(c.network_secret, "s3cret");
  EXPECT_EQ(c.peer_urls, std::vector<std::string>{"tcp://198.51.100.1:11010"});
  EXPECT_EQ(c.listener_urls, std::vector<std::string>{"tcp://0.0.0.0:11010"});
  EXPECT_EQ(c.mapped_listeners, std::vector<std::string>{"tcp://203.0.113.5:11010"});
  EXPECT_EQ(c.exit_nodes, (std::vector<std::string>{"10.0.0.9", "fd00::9"}));
  EXPECT_EQ(c.enable_manual_routes, true);
  EXPECT_EQ(c.routes, (std::vector<std::string>{"10.1.0.0/16", "10.2.3.4"}));
  EXPECT_EQ(c.enable_socks5, true);
  EXPECT_EQ(c.socks5_port, 1080);
  EXPECT_EQ(c.enable_vpn_portal, true);
  EXPECT_EQ(c.vpn_portal_client_network_addr, "10.14.14.0");
  EXPECT_EQ(c.vpn_portal_client_network_len, 24);
  EXPECT_EQ(c.vpn_portal_listen_port, 11013);
  EXPECT_EQ(c.credential_file, "/etc/node/cred.json");
  EXPECT_EQ(c.proxy_cidrs, (std::vector<std::string>{"10.1.0.0/16->10.99.0.0/16", "10.2.0.0/16"}));
  ASSERT_EQ(c.port_forwards.size(), 1u);
  EXPECT_EQ(c.port_forwards[0], (pb::api::manage::PortForwardConfig{
                                    .bind_ip = "::", .bind_port = 53, .dst_ip = "fd00::2", .dst_port = 5353,
                                    .proto = "udp"}));
  EXPECT_EQ(c.enable_relay_network_whitelist, true);
  EXPECT_EQ(c.relay_network_whitelist, (std::vector<std::string>{"net-a", "net-b"}));
  EXPECT_EQ(c.instance_recv_bps_limit, 1000u);
  EXPECT_EQ(c.use_user_space_stack, true);
}

TEST(ConfigExport, EdgeForms) {
  auto empty_routes = export_of("routes = []\nsocks5_proxy = \"socks5://0.0.0.0\"\n[flags]\nrelay_network_whitelist = \"\"\n");
  EXPECT_FALSE(empty_routes.enable_manual_routes);
  EXPECT_TRUE(empty_routes.routes.empty());
  EXPECT_EQ(empty_routes.enable_socks5, true);
  EXPECT_FALSE(empty_routes.socks5_port);
  EXPECT_EQ(empty_routes.enable_relay_network_whitelist, true);
  EXPECT_TRUE(empty_routes.relay_network_whitelist.empty());
}

using GetConfigTest = CtxFixture;

TEST_F(GetConfigTest, ExportWithSecretsRedacted) {
  auto ctx = make_ctx(R"(
secure_mode = { enabled = true, local_private_key = "cHJpdmF0ZQ==", local_public_key = "cHVibGlj" }
[network_identity]
network_name = "net1"
network_secret = "s3cret-value"
)");
  auto r = get_config(ctx);
  ASSERT_TRUE(r) << r.error().full_text();
  EXPECT_EQ(r->network_secret, "<redacted>");
  const auto shown = r->to_structured();
  EXPECT_EQ(shown.find("s3cret-value"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("cHJpdmF0ZQ=="), std::string::npos) << shown;
  EXPECT_NE(shown.find("cHVibGlj"), std::string::npos) << shown;
  EXPECT_NE(shown.find("<redacted>"), std::string::npos) << shown;
  EXPECT_NE(shown.find("\"network_name\":\"net1\""), std::string::npos) << shown;
  EXPECT_EQ(r->debug_text().find("s3cret-value"), std::string::npos);
}

TEST_F(GetConfigTest, EverySecretIsRedactedAndARoundTripKeepsIt) {
  auto ctx = make_ctx(R"(
secure_mode = { enabled = true, local_private_key = "cHJpdmF0ZQ==", local_public_key = "cHVibGlj" }
[network_identity]
network_name = "net1"
network_secret = "s3cret-value"
[[acl.acl_v1.group.declares]]
group_name = "ops"
group_secret = "ops-secret"
)");
  auto r = get_config(ctx);
  ASSERT_TRUE(r) << r.error().full_text();
  struct Case {
    const char* name;
    std::optional<std::string> shown;
  };
  const Case cases[] = {
      {"network_secret", r->network_secret},
      {"local_private_key", r->secure_mode->local_private_key},
      {"group_secret", r->acl->acl_v1->group->declares.at(0).group_secret},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.shown, "<redacted>");
  }
  // Read, modify, write back: the stored secrets stay.
  ManageNetworkConfig edited = *r;
  edited.network_name = "net2";
  ASSERT_TRUE(keep_stored_secrets(edited, ctx->config()));
  auto full = network_config_from_loader(ctx->config());
  EXPECT_EQ(edited.network_secret, full.network_secret);
  EXPECT_EQ(edited.network_secret, "s3cret-value");
  EXPECT_EQ(edited.secure_mode, full.secure_mode);
  EXPECT_EQ(edited.acl, full.acl);
  EXPECT_EQ(edited.network_name, "net2");
}

TEST_F(GetConfigTest, ReleasedNodeAnswersWithTheGoneError) {
  auto ctx = make_ctx();
  std::weak_ptr<GlobalCtx> weak = ctx;
  ctx.reset();
  auto r = get_config(weak);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "tessarin::common::global_ctx::GlobalCtx not available");
}

TEST(ManageNetworkConfigMessage, WireAndStructuredForms) {
  ManageNetworkConfig m;
  EXPECT_TRUE(m.encode_to_vec().empty());
  m.disable_ipv6 = true;
  m.quic_listen_port = 7;
  m.disable_quic_input = false;
  m.port_forwards.emplace_back();
  // Tag order on the wire: 46, 47, 48, 50.
  EXPECT_EQ(m.encode_to_vec(), (std::vector<uint8_t>{0xF0, 0x02, 0x00, 0xF8, 0x02, 0x01, 0x82, 0x03, 0x00, 0x90,
                                                     0x03, 0x07}));
  auto back = ManageNetworkConfig::decode(m.encode_to_vec());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
  auto only_mtu = ManageNetworkConfig::from_structured(R"({"mtu": 1380, "unknown": [1]})");
  ASSERT_TRUE(only_mtu) << only_mtu.error().text();
  EXPECT_EQ(only_mtu->mtu, 1380);
  EXPECT_EQ(*only_mtu, (ManageNetworkConfig{.mtu = 1380}));
}

}  // namespace
}  // namespace tessarin::node
