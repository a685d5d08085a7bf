#include "node/config_export.h"

#include <limits>

#include <boost/uuid/uuid_io.hpp>

#include "base/utf8.h"
#include "config/secret_redaction.h"
#include "config/toml_config_loader.h"
#include "config/value_forms.h"
#include "node/global_ctx.h"

namespace tessarin::node {

namespace {

using NetworkingMethod = pb::api::manage::NetworkConfig_NetworkingMethod;

std::vector<std::string> whitespace_words(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (i < text.size()) {
    while (i < text.size() && space(text[i])) ++i;
    size_t j = i;
    while (j < text.size() && !space(text[j])) ++j;
    if (j > i) out.emplace_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string lossy_utf8(const std::string& text) {
  return valid_utf8(text) ? text : encode_utf8(decode_utf8_lossy(text));
}

// Identity and addresses; what equals the default stays unset.
void export_identity(const config::ConfigLoader& config, ManageNetworkConfig& out) {
  const config::TomlConfigLoader defaults;
  out.instance_id = config::format_uuid(config.get_id());
  if (auto h = config.get_hostname(); h != defaults.get_hostname()) out.hostname = std::move(h);
  out.dhcp = config.get_dhcp();
  auto identity = config.get_network_identity();
  out.network_name = identity.network_name;
  out.network_secret = identity.network_secret;
  if (auto v4 = config.get_ipv4()) {
    out.virtual_ipv4 = v4->address().to_string();
    out.network_length = static_cast<int32_t>(v4->prefix_length());
  }
  if (auto p = config.get_ipv6_public_addr_provider(); p != defaults.get_ipv6_public_addr_provider()) {
    out.ipv6_public_addr_provider = p;
  }
  if (auto a = config.get_ipv6_public_addr_auto(); a != defaults.get_ipv6_public_addr_auto()) {
    out.ipv6_public_addr_auto = a;
  }
  if (auto prefix = config.get_ipv6_public_addr_prefix()) out.ipv6_public_addr_prefix = config::format_ipv6_inet(*prefix);
  out.networking_method = static_cast<int32_t>(NetworkingMethod::Manual);
}

// Peers, listeners, subnets and forwards, then the secure mode, credential file and ACL.
void export_lists(const config::ConfigLoader& config, ManageNetworkConfig& out) {
  for (const auto& peer : config.get_peers()) out.peer_urls.push_back(peer.uri.str());
  for (const auto& url : config.get_listeners().value_or(std::vector<Url>{})) out.listener_urls.push_back(url.str());
  for (const auto& p : config.get_proxy_cidrs()) {
    auto text = config::format_ipv4_network(p.cidr);
    if (p.mapped_cidr) text += "->" + config::format_ipv4_network(*p.mapped_cidr);
    out.proxy_cidrs.push_back(std::move(text));
  }
  for (const auto& f : config.get_port_forwards()) {
    out.port_forwards.push_back({.bind_ip = f.bind_addr.address().to_string(),
                                 .bind_port = f.bind_addr.port(),
                                 .dst_ip = f.dst_addr.address().to_string(),
                                 .dst_port = f.dst_addr.port(),
                                 .proto = f.proto});
  }
  if (auto portal = config.get_vpn_portal_config()) {
    out.enable_vpn_portal = true;
    out.vpn_portal_client_network_addr = portal->client_cidr.address().to_string();
    out.vpn_portal_client_network_len = static_cast<int32_t>(portal->client_cidr.prefix_length());
    out.vpn_portal_listen_port = static_cast<int32_t>(portal->wireguard_listen.port());
  }
  if (auto routes = config.get_routes(); routes && !routes->empty()) {
    out.enable_manual_routes = true;
    for (const auto& r : *routes) out.routes.push_back(config::format_ipv4_network(r));
  }
  for (const auto& node : config.get_exit_nodes()) out.exit_nodes.push_back(node.to_string());
  if (auto socks = config.get_socks5_proxy()) {
    out.enable_socks5 = true;
    if (auto port = socks->port()) out.socks5_port = static_cast<int32_t>(*port);
  }
  for (const auto& url : config.get_mapped_listeners()) out.mapped_listeners.push_back(url.str());
  out.secure_mode = config.get_secure_mode();
  if (auto file = config.get_credential_file()) out.credential_file = lossy_utf8(file->string());
  out.acl = config.get_acl();
}

void export_flags(const config::FlagsInConfig& flags, ManageNetworkConfig& out) {
  if (flags.relay_network_whitelist == "*") {
    out.enable_relay_network_whitelist = false;
  } else {
    out.enable_relay_network_whitelist = true;
    out.relay_network_whitelist = whitespace_words(flags.relay_network_whitelist);
  }
  out.dev_name = flags.dev_name;
  out.mtu = static_cast<int32_t>(flags.mtu);
  if (flags.instance_recv_bps_limit != std::numeric_limits<uint64_t>::max()) {
    out.instance_recv_bps_limit = flags.instance_recv_bps_limit;
  }
  out.latency_first = flags.latency_first;
  out.use_user_space_stack = flags.use_smoltcp;
  out.enable_kcp_proxy = flags.enable_kcp_proxy;
  out.disable_kcp_input = flags.disable_kcp_input;
  out.enable_quic_proxy = flags.enable_quic_proxy;
  out.disable_quic_input = flags.disable_quic_input;
  out.disable_p2p = flags.disable_p2p;
  out.p2p_only = flags.p2p_only;
  out.lazy_p2p = flags.lazy_p2p;
  out.need_p2p = flags.need_p2p;
  out.bind_device = flags.bind_device;
  out.no_tun = flags.no_tun;
  out.enable_exit_node = flags.enable_exit_node;
  out.relay_all_peer_rpc = flags.relay_all_peer_rpc;
  out.multi_thread = flags.multi_thread;
  out.proxy_forward_by_system = flags.proxy_forward_by_system;
  out.disable_tcp_hole_punching = flags.disable_tcp_hole_punching;
  out.disable_udp_hole_punching = flags.disable_udp_hole_punching;
  out.disable_sym_hole_punching = flags.disable_sym_hole_punching;
  out.disable_upnp = flags.disable_upnp;
  out.disable_relay_data = flags.disable_relay_data;
  out.enable_udp_broadcast_relay = flags.enable_udp_broadcast_relay;
  out.disable_ipv6 = !flags.enable_ipv6;
  out.disable_encryption = !flags.enable_encryption;
  out.enable_magic_dns = flags.accept_dns;
  out.enable_private_mode = flags.private_mode;
}

}  // namespace

ManageNetworkConfig network_config_from_loader(const config::ConfigLoader& config) {
  ManageNetworkConfig out;
  export_identity(config, out);
  export_lists(config, out);
  export_flags(config.get_flags(), out);
  return out;
}

ManageNetworkConfig redact_secrets(ManageNetworkConfig config) {
  config::redact_secret(config.network_secret);
  config::redact_secrets(config.secure_mode);
  config::redact_secrets(config.acl);
  return config;
}

Result<void> keep_stored_secrets(ManageNetworkConfig& incoming, const config::ConfigLoader& stored) {
  config::keep_stored_secret(incoming.network_secret, stored.get_network_identity().network_secret);
  config::keep_stored_secrets(incoming.secure_mode, stored.get_secure_mode());
  return config::keep_stored_secrets(incoming.acl, stored.get_acl());
}

Result<ManageNetworkConfig> get_config(const std::weak_ptr<GlobalCtx>& weak) {
  auto ctx = lock_global_ctx(weak);
  if (!ctx) return std::unexpected(ctx.error());
  return redact_secrets(network_config_from_loader((*ctx)->config()));
}

}  // namespace tessarin::node
