// The one ConfigLoader: a shared handle to one configuration record behind one
// mutex. Copies of the handle share the record; any thread may use it.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "config/config_loader.h"

namespace tessarin::config {

class TomlConfigLoader final : public ConfigLoader {
 public:
  // Reads a whole TOML document, fills the flags over their defaults and
  // derives the network identity's digest. The error never quotes the text.
  // `warnings`, when given, receives what the loader passes over without a
  // word: keys it skips (with the key meant, where one is close) and an empty
  // network secret.
  static Result<TomlConfigLoader> from_str(std::string_view text, std::vector<std::string>* warnings = nullptr);
  // The loader of an empty document; cannot fail.
  TomlConfigLoader();

  // Writes dump() to `path` through a temporary file renamed into place; the
  // file is created with mode 0600 (it holds the network secret).
  Result<void> dump_to_file(const std::filesystem::path& path) const;

  // Where get_hostname takes the computer's name from (tests replace it).
  using ComputerName = std::function<std::string()>;
  void set_computer_name_source(ComputerName source);

  Uuid get_id() const override;
  void set_id(const Uuid& id) override;
  std::string get_hostname() const override;
  void set_hostname(std::optional<std::string> name) override;
  std::string get_inst_name() const override;
  void set_inst_name(std::string name) override;
  std::optional<std::string> get_netns() const override;
  void set_netns(std::optional<std::string> netns) override;
  std::optional<Ipv4Network> get_ipv4() const override;
  void set_ipv4(std::optional<Ipv4Network> addr) override;
  std::optional<boost::asio::ip::network_v6> get_ipv6() const override;
  void set_ipv6(std::optional<boost::asio::ip::network_v6> addr) override;
  bool get_ipv6_public_addr_provider() const override;
  void set_ipv6_public_addr_provider(bool enabled) override;
  bool get_ipv6_public_addr_auto() const override;
  void set_ipv6_public_addr_auto(bool enabled) override;
  std::optional<Ipv6Network> get_ipv6_public_addr_prefix() const override;
  void set_ipv6_public_addr_prefix(std::optional<Ipv6Network> prefix) override;
  bool get_dhcp() const override;
  void set_dhcp(bool enabled) override;
  Result<void> add_proxy_cidr(const Ipv4Network& cidr, std::optional<Ipv4Network> mapped_cidr) override;
  void remove_proxy_cidr(const Ipv4Network& cidr) override;
  void clear_proxy_cidrs() override;
  std::vector<ProxyNetworkConfig> get_proxy_cidrs() const override;
  NetworkIdentity get_network_identity() const override;
  void set_network_identity(NetworkIdentity identity) override;
  std::vector<Url> get_listener_uris() const override;
  std::vector<PeerConfig> get_peers() const override;
  void set_peers(std::vector<PeerConfig> peers) override;
  std::optional<std::vector<Url>> get_listeners() const override;
  void set_listeners(std::optional<std::vector<Url>> listeners) override;
  std::vector<Url> get_mapped_listeners() const override;
  void set_mapped_listeners(std::optional<std::vector<Url>> listeners) override;
  std::optional<VpnPortalConfig> get_vpn_portal_config() const override;
  void set_vpn_portal_config(std::optional<VpnPortalConfig> config) override;
  FlagsInConfig get_flags() const override;
  Result<void> set_flags(FlagsInConfig flags) override;
  std::vector<IpAddress> get_exit_nodes() const override;
  void set_exit_nodes(std::vector<IpAddress> nodes) override;
  std::optional<std::vector<Ipv4Network>> get_routes() const override;
  void set_routes(std::optional<std::vector<Ipv4Network>> routes) override;
  std::optional<Url> get_socks5_proxy() const override;
  void set_socks5_proxy(std::optional<Url> proxy) override;
  std::vector<PortForwardConfig> get_port_forwards() const override;
  void set_port_forwards(std::vector<PortForwardConfig> forwards) override;
  std::optional<Acl> get_acl() const override;
  void set_acl(std::optional<Acl> acl) override;
  std::vector<std::string> get_tcp_whitelist() const override;
  void set_tcp_whitelist(std::vector<std::string> list) override;
  std::vector<std::string> get_udp_whitelist() const override;
  void set_udp_whitelist(std::vector<std::string> list) override;
  std::optional<std::vector<std::string>> get_stun_servers() const override;
  void set_stun_servers(std::optional<std::vector<std::string>> servers) override;
  std::optional<std::vector<std::string>> get_stun_servers_v6() const override;
  void set_stun_servers_v6(std::optional<std::vector<std::string>> servers) override;
  std::optional<SecureModeConfig> get_secure_mode() const override;
  void set_secure_mode(std::optional<SecureModeConfig> config) override;
  std::optional<std::filesystem::path> get_credential_file() const override;
  Result<void> set_credential_file(std::optional<std::filesystem::path> path) override;
  ConfigSource get_source() const override;
  void set_source(std::optional<ConfigSource> source) override;
  std::optional<HostingConfig> get_hosting() const override;
  void set_hosting(std::optional<HostingConfig> hosting) override;
  std::string dump() const override;
  std::string dump_redacted() const override;

  // A copy of the whole record, taken under the lock.
  Config snapshot() const;

 private:
  struct Shared {
    mutable std::mutex mutex;
    Config config;           // guarded by mutex
    ComputerName computer_name;  // guarded by mutex
  };
  explicit TomlConfigLoader(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  template <class F>
  decltype(auto) locked(F&& f) const {
    std::lock_guard lock(shared_->mutex);
    return f(shared_->config);
  }
  std::string computer_name() const;
  std::string dump_text(bool redacted) const;

  std::shared_ptr<Shared> shared_;
};

// The same as TomlConfigLoader::from_str.
Result<TomlConfigLoader> config_from_str(std::string_view text);

// Whether this node can act as public IPv6 provider with the given prefix.
Result<void> check_ipv6_public_addr_provider(bool provider, std::optional<Ipv6Network> prefix);

}  // namespace tessarin::config
