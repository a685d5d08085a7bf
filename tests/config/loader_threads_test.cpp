// Every operation of the interface on one shared loader from several threads:
// each call must see a whole value, never a torn one, and nothing may crash.
#include <gtest/gtest.h>

#include <thread>

#include "config/toml_config_loader.h"

namespace tessarin::config {
namespace {

namespace ip = boost::asio::ip;

void exercise(ConfigLoader& c, int seed) {
  const auto v4 = Ipv4Network(ip::make_address_v4("10.0." + std::to_string(seed) + ".0"), 24);
  const Url url = Url::parse("tcp://0.0.0.0:" + std::to_string(11010 + seed)).value();
  Uuid id{};
  id.data[0] = static_cast<uint8_t>(seed);

  (void)c.get_id();
  c.set_id(id);
  (void)c.get_hostname();
  c.set_hostname("host-" + std::to_string(seed));
  c.set_inst_name("inst-" + std::to_string(seed));
  (void)c.get_inst_name();
  c.set_netns("ns");
  (void)c.get_netns();
  c.set_ipv4(Ipv4Network(ip::make_address_v4("10.1.2.3"), 16));
  EXPECT_EQ(c.get_ipv4()->prefix_length(), 16);
  c.set_ipv6(ip::network_v6(ip::make_address_v6("fd00::1"), 64));
  (void)c.get_ipv6();
  c.set_ipv6_public_addr_provider(seed % 2);
  (void)c.get_ipv6_public_addr_provider();
  c.set_ipv6_public_addr_auto(seed % 2);
  (void)c.get_ipv6_public_addr_auto();
  c.set_ipv6_public_addr_prefix(ip::network_v6(ip::make_address_v6("2001:db8::"), 32));
  (void)c.get_ipv6_public_addr_prefix();
  c.set_dhcp(seed % 2);
  (void)c.get_dhcp();
  EXPECT_TRUE(c.add_proxy_cidr(v4, std::nullopt));
  (void)c.get_proxy_cidrs();
  c.remove_proxy_cidr(v4);
  if (seed % 5 == 0) c.clear_proxy_cidrs();
  c.set_network_identity(NetworkIdentity::make("net", "secret"));
  EXPECT_EQ(c.get_network_identity().network_name, "net");
  c.set_peers({PeerConfig{url, std::nullopt}});
  EXPECT_EQ(c.get_peers().size(), 1u);
  c.set_listeners(std::vector<Url>{url, url});
  EXPECT_EQ(c.get_listener_uris().size(), 2u);
  (void)c.get_listeners();
  c.set_mapped_listeners(std::vector<Url>{url});
  (void)c.get_mapped_listeners();
  c.set_vpn_portal_config(VpnPortalConfig{v4, SocketAddress(ip::make_address_v4("0.0.0.0"), 11013)});
  (void)c.get_vpn_portal_config();
  FlagsInConfig flags = c.get_flags();
  flags.mtu = 1300 + static_cast<uint32_t>(seed);
  EXPECT_TRUE(c.set_flags(flags));
  c.set_exit_nodes({ip::make_address("10.0.0.1")});
  (void)c.get_exit_nodes();
  c.set_routes(std::vector<Ipv4Network>{v4});
  (void)c.get_routes();
  c.set_socks5_proxy(Url::parse("socks5://0.0.0.0:1080").value());
  (void)c.get_socks5_proxy();
  c.set_port_forwards({PortForwardConfig{SocketAddress(), SocketAddress(), "tcp"}});
  (void)c.get_port_forwards();
  c.set_acl(Acl{});
  (void)c.get_acl();
  c.set_tcp_whitelist({"80"});
  (void)c.get_tcp_whitelist();
  c.set_udp_whitelist({"53"});
  (void)c.get_udp_whitelist();
  c.set_stun_servers(std::vector<std::string>{"stun.example.org"});
  (void)c.get_stun_servers();
  c.set_stun_servers_v6(std::nullopt);
  (void)c.get_stun_servers_v6();
  SecureModeConfig secure;
  secure.enabled = true;
  c.set_secure_mode(secure);
  (void)c.get_secure_mode();
  EXPECT_TRUE(c.set_credential_file(std::filesystem::path("/etc/cred")));
  (void)c.get_credential_file();
  c.set_source(seed % 2 ? ConfigSource::Webhook : ConfigSource::User);
  (void)c.get_source();
  const std::string text = c.dump();
  // Whatever the interleaving, a dump is a document that loads again.
  EXPECT_TRUE(TomlConfigLoader::from_str(text)) << text;
}

TEST(TomlConfigLoaderThreads, EveryOperationFromSeveralThreads) {
  TomlConfigLoader loader;
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([loader, t]() mutable {  // each thread holds its own handle
      for (int i = 0; i < 20; ++i) exercise(loader, t * 20 + i);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_GE(loader.get_flags().mtu, 1300u);
}

}  // namespace
}  // namespace tessarin::config
