// The interface through which every component reads and changes the node's
// configuration. Every operation is atomic by itself and works on copies; a
// sequence of operations is not atomic.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace tessarin::config {

class ConfigLoader {
 public:
  virtual ~ConfigLoader() = default;

  // A record without an id gets a random version-4 id, stored on first read.
  virtual Uuid get_id() const = 0;
  virtual void set_id(const Uuid& id) = 0;
  // The configured name cleaned (no control characters, at most 32
  // characters) and stored back; else the computer's name.
  virtual std::string get_hostname() const = 0;
  virtual void set_hostname(std::optional<std::string> name) = 0;
  virtual std::string get_inst_name() const = 0;
  virtual void set_inst_name(std::string name) = 0;
  virtual std::optional<std::string> get_netns() const = 0;
  virtual void set_netns(std::optional<std::string> netns) = 0;
  // A bare stored address reads with length 24; an explicit length as stored.
  virtual std::optional<Ipv4Network> get_ipv4() const = 0;
  virtual void set_ipv4(std::optional<Ipv4Network> addr) = 0;
  virtual std::optional<boost::asio::ip::network_v6> get_ipv6() const = 0;
  virtual void set_ipv6(std::optional<boost::asio::ip::network_v6> addr) = 0;
  virtual bool get_ipv6_public_addr_provider() const = 0;
  virtual void set_ipv6_public_addr_provider(bool enabled) = 0;
  virtual bool get_ipv6_public_addr_auto() const = 0;
  virtual void set_ipv6_public_addr_auto(bool enabled) = 0;
  virtual std::optional<Ipv6Network> get_ipv6_public_addr_prefix() const = 0;
  virtual void set_ipv6_public_addr_prefix(std::optional<Ipv6Network> prefix) = 0;
  virtual bool get_dhcp() const = 0;
  virtual void set_dhcp(bool enabled) = 0;
  // Refuses a mapped network of another length; a refused call changes nothing.
  virtual Result<void> add_proxy_cidr(const Ipv4Network& cidr, std::optional<Ipv4Network> mapped_cidr) = 0;
  virtual void remove_proxy_cidr(const Ipv4Network& cidr) = 0;
  virtual void clear_proxy_cidrs() = 0;
  virtual std::vector<ProxyNetworkConfig> get_proxy_cidrs() const = 0;
  virtual NetworkIdentity get_network_identity() const = 0;
  virtual void set_network_identity(NetworkIdentity identity) = 0;
  virtual std::vector<Url> get_listener_uris() const = 0;
  virtual std::vector<PeerConfig> get_peers() const = 0;
  virtual void set_peers(std::vector<PeerConfig> peers) = 0;
  virtual std::optional<std::vector<Url>> get_listeners() const = 0;
  virtual void set_listeners(std::optional<std::vector<Url>> listeners) = 0;
  virtual std::vector<Url> get_mapped_listeners() const = 0;
  virtual void set_mapped_listeners(std::optional<std::vector<Url>> listeners) = 0;
  virtual std::optional<VpnPortalConfig> get_vpn_portal_config() const = 0;
  virtual void set_vpn_portal_config(std::optional<VpnPortalConfig> config) = 0;
  // Without a parsed record: every field zero, not the flag defaults.
  virtual FlagsInConfig get_flags() const = 0;
  // Refuses what the adapter cannot use (an mtu below its minimum) and what a
  // dump cannot write (an unsigned 64-bit value above 2^63 - 1 other than the
  // default maximum); a refused call changes nothing.
  virtual Result<void> set_flags(FlagsInConfig flags) = 0;
  virtual std::vector<IpAddress> get_exit_nodes() const = 0;
  virtual void set_exit_nodes(std::vector<IpAddress> nodes) = 0;
  virtual std::optional<std::vector<Ipv4Network>> get_routes() const = 0;
  virtual void set_routes(std::optional<std::vector<Ipv4Network>> routes) = 0;
  virtual std::optional<Url> get_socks5_proxy() const = 0;
  virtual void set_socks5_proxy(std::optional<Url> proxy) = 0;
  virtual std::vector<PortForwardConfig> get_port_forwards() const = 0;
  virtual void set_port_forwards(std::vector<PortForwardConfig> forwards) = 0;
  virtual std::optional<Acl> get_acl() const = 0;
  virtual void set_acl(std::optional<Acl> acl) = 0;
  virtual std::vector<std::string> get_tcp_whitelist() const = 0;
  virtual void set_tcp_whitelist(std::vector<std::string> list) = 0;
  virtual std::vector<std::string> get_udp_whitelist() const = 0;
  virtual void set_udp_whitelist(std::vector<std::string> list) = 0;
  virtual std::optional<std::vector<std::string>> get_stun_servers() const = 0;
  virtual void set_stun_servers(std::optional<std::vector<std::string>> servers) = 0;
  virtual std::optional<std::vector<std::string>> get_stun_servers_v6() const = 0;
  virtual void set_stun_servers_v6(std::optional<std::vector<std::string>> servers) = 0;
  virtual std::optional<SecureModeConfig> get_secure_mode() const = 0;
  virtual void set_secure_mode(std::optional<SecureModeConfig> config) = 0;
  virtual std::optional<std::filesystem::path> get_credential_file() const = 0;
  // Refuses a path that is not UTF-8 text (a dump could not write it).
  virtual Result<void> set_credential_file(std::optional<std::filesystem::path> path) = 0;
  virtual ConfigSource get_source() const = 0;
  // User, or no value, leaves the source unset.
  virtual void set_source(std::optional<ConfigSource> source) = 0;
  // The `[hosting]` table as written; hosting_limits() lays it over the defaults.
  virtual std::optional<HostingConfig> get_hosting() const = 0;
  virtual void set_hosting(std::optional<HostingConfig> hosting) = 0;
  HostingLimits get_hosting_limits() const { return hosting_limits(get_hosting()); }
  // The whole configuration as TOML text; never fails.
  virtual std::string dump() const = 0;
  // The same with every secret shown as "<redacted>": the form management
  // read-backs give (see secret_redaction.h for writing it back).
  virtual std::string dump_redacted() const = 0;
};

}  // namespace tessarin::config
