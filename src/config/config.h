// The node's configuration record: one optional field per key of the TOML
// document, in document order. No defaults live here: an unset field is a key
// the document does not hold.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/flags.h"
#include "config/hosting.h"
#include "config/records.h"
#include "pb/acl.pb.h"

namespace tessarin::config {

using Acl = pb::acl::Acl;

struct Config {
  std::optional<std::string> netns;
  std::optional<std::string> hostname;
  std::optional<std::string> instance_name;
  std::optional<Uuid> instance_id;
  std::optional<std::string> ipv4;
  std::optional<std::string> ipv6;
  std::optional<bool> ipv6_public_addr_provider;
  std::optional<bool> ipv6_public_addr_auto;
  std::optional<std::string> ipv6_public_addr_prefix;
  std::optional<bool> dhcp;
  std::optional<NetworkIdentity> network_identity;
  std::optional<std::vector<Url>> listeners;
  std::optional<std::vector<Url>> mapped_listeners;
  std::optional<std::vector<IpAddress>> exit_nodes;
  std::optional<std::vector<PeerConfig>> peer;
  std::optional<std::vector<ProxyNetworkConfig>> proxy_network;
  std::optional<VpnPortalConfig> vpn_portal_config;
  std::optional<std::vector<Ipv4Network>> routes;
  std::optional<Url> socks5_proxy;
  std::optional<std::vector<PortForwardConfig>> port_forward;
  std::optional<SecureModeConfig> secure_mode;
  std::optional<FlagTable> flags;
  std::optional<Acl> acl;
  std::optional<std::vector<std::string>> tcp_whitelist;
  std::optional<std::vector<std::string>> udp_whitelist;
  std::optional<std::vector<std::string>> stun_servers;
  std::optional<std::vector<std::string>> stun_servers_v6;
  std::optional<std::filesystem::path> credential_file;
  std::optional<ConfigSourceConfig> source;
  // Caps on what the node hosts for other networks (`[hosting]`).
  std::optional<HostingConfig> hosting;

  // The parsed flags the node runs with; never in the document.
  std::optional<FlagsInConfig> flags_record;
};

}  // namespace tessarin::config
