#include "config/toml_config_loader.h"

#include <limits>
#include <random>

#include <boost/asio/ip/host_name.hpp>
#include <fmt/format.h>

#include "base/byte_order.h"
#include "base/ip_address.h"
#include "base/utf8.h"
#include "config/key_suggestion.h"
#include "config/secret_file.h"
#include "config/secret_redaction.h"
#include "config/stun_defaults.h"
#include "config/toml_document.h"
#include "config/value_forms.h"

namespace tessarin::config {
namespace {

constexpr size_t kMaxHostnameChars = 32;

std::string os_computer_name() {
  boost::system::error_code ec;
  std::string name = boost::asio::ip::host_name(ec);
  if (ec || name.empty()) return "localhost";
  return encode_utf8(decode_utf8_lossy(name));
}

// Flags from the document over the defaults; keys that are no flag are dropped.
Result<FlagsInConfig> parse_flags(const std::optional<FlagTable>& user) {
  FlagTable merged = flags_to_table(gen_default_flags());
  if (user) {
    for (auto& [key, value] : merged) {
      if (auto it = user->find(key); it != user->end()) value = it->second;
    }
  }
  auto flags = flags_from_table(merged);
  if (!flags) return flags;
  if (auto ok = check_flags_mtu(*flags); !ok) return std::unexpected(ok.error());
  if (auto ok = check_flags_threads(*flags); !ok) return std::unexpected(ok.error());
  return flags;
}

// Values a dump could not write: unsigned 64-bit limits above 2^63 - 1 are
// writable only as the default maximum, which the dump leaves out.
Result<void> check_flags_writable(const FlagsInConfig& flags) {
  constexpr uint64_t kTomlMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  constexpr uint64_t kUnlimited = std::numeric_limits<uint64_t>::max();
  for (auto [key, value] : {std::pair<const char*, uint64_t>{"foreign_relay_bps_limit", flags.foreign_relay_bps_limit},
                            {"instance_recv_bps_limit", flags.instance_recv_bps_limit}}) {
    if (value > kTomlMax && value != kUnlimited) {
      return make_error(fmt::format("flag `{}` value {} is above {} and cannot be stored", key, value, kTomlMax));
    }
  }
  return {};
}

// The [flags] table is read loosely and only known flags are taken from it.
void note_unknown_flags(const FlagTable& user, std::vector<SkippedKey>& skipped) {
  std::vector<std::string_view> keys;
  for (size_t i = 0; i < kFlagCount; ++i) keys.push_back(flag_key(i));
  for (const auto& [key, value] : user) {
    if (deserialize_flags_field(key)) continue;
    const auto closest = closest_key(key, keys);
    skipped.push_back({"flags." + key, closest.empty() ? std::string() : "flags." + std::string(closest)});
  }
}

std::string unknown_key_text(const SkippedKey& k) {
  if (k.closest.empty()) return fmt::format("unknown key `{}`", k.path);
  return fmt::format("unknown key `{}`, did you mean `{}`?", k.path, k.closest);
}

Uuid random_uuid_v4() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  Uuid id{};
  for (size_t i = 0; i < 16; i += 8) store_u64_le(&id.data[i], rng());
  id.data[6] = static_cast<uint8_t>((id.data[6] & 0x0f) | 0x40);
  id.data[8] = static_cast<uint8_t>((id.data[8] & 0x3f) | 0x80);
  return id;
}

// Control characters out, then the first 32 characters.
std::string clean_hostname(std::string_view name) {
  std::u32string kept;
  for (char32_t c : decode_utf8_lossy(name)) {
    if (c <= 0x1f || (c >= 0x7f && c <= 0x9f)) continue;
    if (kept.size() == kMaxHostnameChars) break;
    kept += c;
  }
  return encode_utf8(kept);
}

}  // namespace

Result<TomlConfigLoader> TomlConfigLoader::from_str(std::string_view text, std::vector<std::string>* warnings) {
  std::vector<SkippedKey> skipped;
  auto config = config_from_toml(text, warnings ? &skipped : nullptr);
  if (!config) return std::unexpected(std::move(config.error()).context("failed to parse config file"));
  if (warnings) {
    if (config->flags) note_unknown_flags(*config->flags, skipped);
    for (const auto& k : skipped) warnings->push_back(unknown_key_text(k));
  }
  if (config->source && config->source->source == ConfigSource::User) config->source.reset();
  auto flags = parse_flags(config->flags);
  if (!flags) return std::unexpected(std::move(flags.error()).context("failed to parse config file"));
  config->flags_record = std::move(*flags);

  auto shared = std::make_shared<Shared>();
  shared->config = std::move(*config);
  shared->computer_name = os_computer_name;
  TomlConfigLoader loader(std::move(shared));

  NetworkIdentity id = loader.locked([](Config& c) { return c.network_identity.value_or(NetworkIdentity{"default", std::nullopt, std::nullopt}); });
  NetworkIdentity settled = NetworkIdentity::make(std::move(id.network_name), id.network_secret.value_or(""));
  if (warnings && settled.network_secret.value_or("").empty()) {
    warnings->push_back(fmt::format(
        "network_secret is empty: any node without a secret can join network `{}`", settled.network_name));
  }
  loader.locked([&](Config& c) { c.network_identity = std::move(settled); });
  return loader;
}

Result<TomlConfigLoader> config_from_str(std::string_view text) { return TomlConfigLoader::from_str(text); }

TomlConfigLoader::TomlConfigLoader() {
  auto loader = from_str("");
  if (!loader) fatal("unexpected failure: the empty configuration did not load");
  shared_ = std::move(loader->shared_);
}

void TomlConfigLoader::set_computer_name_source(ComputerName source) {
  std::lock_guard lock(shared_->mutex);
  shared_->computer_name = std::move(source);
}

std::string TomlConfigLoader::computer_name() const {
  ComputerName source;
  {
    std::lock_guard lock(shared_->mutex);
    source = shared_->computer_name;
  }
  // Called outside the lock: it may ask the operating system.
  return source ? source() : os_computer_name();
}

Config TomlConfigLoader::snapshot() const {
  return locked([](Config& c) { return c; });
}

Uuid TomlConfigLoader::get_id() const {
  return locked([](Config& c) {
    if (!c.instance_id) c.instance_id = random_uuid_v4();
    return *c.instance_id;
  });
}
void TomlConfigLoader::set_id(const Uuid& id) {
  locked([&](Config& c) { c.instance_id = id; });
}

std::string TomlConfigLoader::get_hostname() const {
  auto stored = locked([](Config& c) { return c.hostname; });
  if (!stored) return computer_name();
  std::string cleaned = clean_hostname(*stored);
  if (cleaned.empty()) {
    locked([](Config& c) { c.hostname.reset(); });
    return computer_name();
  }
  locked([&](Config& c) { c.hostname = cleaned; });
  return cleaned;
}
void TomlConfigLoader::set_hostname(std::optional<std::string> name) {
  locked([&](Config& c) { c.hostname = std::move(name); });
}

std::string TomlConfigLoader::get_inst_name() const {
  return locked([](Config& c) { return c.instance_name.value_or("default"); });
}
void TomlConfigLoader::set_inst_name(std::string name) {
  locked([&](Config& c) { c.instance_name = std::move(name); });
}

std::optional<std::string> TomlConfigLoader::get_netns() const {
  return locked([](Config& c) { return c.netns; });
}
void TomlConfigLoader::set_netns(std::optional<std::string> netns) {
  locked([&](Config& c) { c.netns = std::move(netns); });
}

std::optional<Ipv4Network> TomlConfigLoader::get_ipv4() const {
  auto text = locked([](Config& c) { return c.ipv4; });
  if (!text) return std::nullopt;
  auto net = parse_ipv4_inet(*text);
  // Only a bare address takes the /24 default; an explicit length reads as written.
  if (net && text->find('/') == std::string::npos) return Ipv4Network(net->address(), 24);
  return net;
}
void TomlConfigLoader::set_ipv4(std::optional<Ipv4Network> addr) {
  std::optional<std::string> text;
  if (addr) text = fmt::format("{}/{}", addr->address().to_string(), addr->prefix_length());
  locked([&](Config& c) { c.ipv4 = std::move(text); });
}

std::optional<boost::asio::ip::network_v6> TomlConfigLoader::get_ipv6() const {
  auto text = locked([](Config& c) { return c.ipv6; });
  if (!text) return std::nullopt;
  return parse_ipv6_inet(*text);
}
void TomlConfigLoader::set_ipv6(std::optional<boost::asio::ip::network_v6> addr) {
  std::optional<std::string> text;
  if (addr) text = format_ipv6_inet(*addr);
  locked([&](Config& c) { c.ipv6 = std::move(text); });
}

bool TomlConfigLoader::get_ipv6_public_addr_provider() const {
  return locked([](Config& c) { return c.ipv6_public_addr_provider.value_or(false); });
}
void TomlConfigLoader::set_ipv6_public_addr_provider(bool enabled) {
  locked([&](Config& c) { c.ipv6_public_addr_provider = enabled; });
}
bool TomlConfigLoader::get_ipv6_public_addr_auto() const {
  return locked([](Config& c) { return c.ipv6_public_addr_auto.value_or(false); });
}
void TomlConfigLoader::set_ipv6_public_addr_auto(bool enabled) {
  locked([&](Config& c) { c.ipv6_public_addr_auto = enabled; });
}

std::optional<Ipv6Network> TomlConfigLoader::get_ipv6_public_addr_prefix() const {
  auto text = locked([](Config& c) { return c.ipv6_public_addr_prefix; });
  if (!text) return std::nullopt;
  return parse_ipv6_network(*text);
}
void TomlConfigLoader::set_ipv6_public_addr_prefix(std::optional<Ipv6Network> prefix) {
  std::optional<std::string> text;
  if (prefix) text = format_ipv6_inet(*prefix);
  locked([&](Config& c) { c.ipv6_public_addr_prefix = std::move(text); });
}

bool TomlConfigLoader::get_dhcp() const {
  return locked([](Config& c) { return c.dhcp.value_or(false); });
}
void TomlConfigLoader::set_dhcp(bool enabled) {
  locked([&](Config& c) { c.dhcp = enabled; });
}

Result<void> TomlConfigLoader::add_proxy_cidr(const Ipv4Network& cidr, std::optional<Ipv4Network> mapped_cidr) {
  // Checked before anything is touched: a refused call changes nothing.
  if (mapped_cidr && mapped_cidr->prefix_length() != cidr.prefix_length()) {
    return make_error(fmt::format("Mapped CIDR must have the same network length as the original CIDR: {} != {}",
                                  cidr.prefix_length(), mapped_cidr->prefix_length()));
  }
  locked([&](Config& c) {
    auto& list = c.proxy_network ? *c.proxy_network : c.proxy_network.emplace();
    for (const auto& entry : list) {
      if (entry.cidr == cidr && entry.mapped_cidr == mapped_cidr) return;
    }
    list.push_back(ProxyNetworkConfig{cidr, mapped_cidr, std::nullopt});
  });
  return {};
}

void TomlConfigLoader::remove_proxy_cidr(const Ipv4Network& cidr) {
  locked([&](Config& c) {
    if (c.proxy_network) std::erase_if(*c.proxy_network, [&](const ProxyNetworkConfig& e) { return e.cidr == cidr; });
  });
}
void TomlConfigLoader::clear_proxy_cidrs() {
  locked([](Config& c) { c.proxy_network.reset(); });
}
std::vector<ProxyNetworkConfig> TomlConfigLoader::get_proxy_cidrs() const {
  return locked([](Config& c) { return c.proxy_network.value_or(std::vector<ProxyNetworkConfig>{}); });
}

NetworkIdentity TomlConfigLoader::get_network_identity() const {
  auto id = locked([](Config& c) { return c.network_identity; });
  if (id) return std::move(*id);
  return NetworkIdentity::default_identity();
}
void TomlConfigLoader::set_network_identity(NetworkIdentity identity) {
  locked([&](Config& c) { c.network_identity = std::move(identity); });
}

std::vector<Url> TomlConfigLoader::get_listener_uris() const {
  return locked([](Config& c) { return c.listeners.value_or(std::vector<Url>{}); });
}
std::vector<PeerConfig> TomlConfigLoader::get_peers() const {
  return locked([](Config& c) { return c.peer.value_or(std::vector<PeerConfig>{}); });
}
void TomlConfigLoader::set_peers(std::vector<PeerConfig> peers) {
  locked([&](Config& c) { c.peer = std::move(peers); });
}
std::optional<std::vector<Url>> TomlConfigLoader::get_listeners() const {
  return locked([](Config& c) { return c.listeners; });
}
void TomlConfigLoader::set_listeners(std::optional<std::vector<Url>> listeners) {
  locked([&](Config& c) { c.listeners = std::move(listeners); });
}
std::vector<Url> TomlConfigLoader::get_mapped_listeners() const {
  return locked([](Config& c) { return c.mapped_listeners.value_or(std::vector<Url>{}); });
}
void TomlConfigLoader::set_mapped_listeners(std::optional<std::vector<Url>> listeners) {
  locked([&](Config& c) { c.mapped_listeners = std::move(listeners); });
}
std::optional<VpnPortalConfig> TomlConfigLoader::get_vpn_portal_config() const {
  return locked([](Config& c) { return c.vpn_portal_config; });
}
void TomlConfigLoader::set_vpn_portal_config(std::optional<VpnPortalConfig> config) {
  locked([&](Config& c) { c.vpn_portal_config = std::move(config); });
}

FlagsInConfig TomlConfigLoader::get_flags() const {
  return locked([](Config& c) { return c.flags_record.value_or(FlagsInConfig{}); });
}
Result<void> TomlConfigLoader::set_flags(FlagsInConfig flags) {
  if (auto ok = check_flags_mtu(flags); !ok) return ok;
  if (auto ok = check_flags_threads(flags); !ok) return ok;
  if (auto ok = check_flags_writable(flags); !ok) return ok;
  locked([&](Config& c) { c.flags_record = std::move(flags); });
  return {};
}

std::vector<IpAddress> TomlConfigLoader::get_exit_nodes() const {
  return locked([](Config& c) { return c.exit_nodes.value_or(std::vector<IpAddress>{}); });
}
void TomlConfigLoader::set_exit_nodes(std::vector<IpAddress> nodes) {
  locked([&](Config& c) { c.exit_nodes = std::move(nodes); });
}
std::optional<std::vector<Ipv4Network>> TomlConfigLoader::get_routes() const {
  return locked([](Config& c) { return c.routes; });
}
void TomlConfigLoader::set_routes(std::optional<std::vector<Ipv4Network>> routes) {
  locked([&](Config& c) { c.routes = std::move(routes); });
}
std::optional<Url> TomlConfigLoader::get_socks5_proxy() const {
  return locked([](Config& c) { return c.socks5_proxy; });
}
void TomlConfigLoader::set_socks5_proxy(std::optional<Url> proxy) {
  locked([&](Config& c) { c.socks5_proxy = std::move(proxy); });
}
std::vector<PortForwardConfig> TomlConfigLoader::get_port_forwards() const {
  return locked([](Config& c) { return c.port_forward.value_or(std::vector<PortForwardConfig>{}); });
}
void TomlConfigLoader::set_port_forwards(std::vector<PortForwardConfig> forwards) {
  locked([&](Config& c) { c.port_forward = std::move(forwards); });
}
std::optional<Acl> TomlConfigLoader::get_acl() const {
  return locked([](Config& c) { return c.acl; });
}
void TomlConfigLoader::set_acl(std::optional<Acl> acl) {
  locked([&](Config& c) { c.acl = std::move(acl); });
}
std::vector<std::string> TomlConfigLoader::get_tcp_whitelist() const {
  return locked([](Config& c) { return c.tcp_whitelist.value_or(std::vector<std::string>{}); });
}
void TomlConfigLoader::set_tcp_whitelist(std::vector<std::string> list) {
  locked([&](Config& c) { c.tcp_whitelist = std::move(list); });
}
std::vector<std::string> TomlConfigLoader::get_udp_whitelist() const {
  return locked([](Config& c) { return c.udp_whitelist.value_or(std::vector<std::string>{}); });
}
void TomlConfigLoader::set_udp_whitelist(std::vector<std::string> list) {
  locked([&](Config& c) { c.udp_whitelist = std::move(list); });
}
std::optional<std::vector<std::string>> TomlConfigLoader::get_stun_servers() const {
  return locked([](Config& c) { return c.stun_servers; });
}
void TomlConfigLoader::set_stun_servers(std::optional<std::vector<std::string>> servers) {
  locked([&](Config& c) { c.stun_servers = std::move(servers); });
}
std::optional<std::vector<std::string>> TomlConfigLoader::get_stun_servers_v6() const {
  return locked([](Config& c) { return c.stun_servers_v6; });
}
void TomlConfigLoader::set_stun_servers_v6(std::optional<std::vector<std::string>> servers) {
  locked([&](Config& c) { c.stun_servers_v6 = std::move(servers); });
}
std::optional<SecureModeConfig> TomlConfigLoader::get_secure_mode() const {
  return locked([](Config& c) { return c.secure_mode; });
}
void TomlConfigLoader::set_secure_mode(std::optional<SecureModeConfig> config) {
  locked([&](Config& c) { c.secure_mode = std::move(config); });
}
std::optional<std::filesystem::path> TomlConfigLoader::get_credential_file() const {
  return locked([](Config& c) { return c.credential_file; });
}
Result<void> TomlConfigLoader::set_credential_file(std::optional<std::filesystem::path> path) {
  if (path && !valid_utf8(path->string())) return make_error("path contains invalid UTF-8 characters");
  locked([&](Config& c) { c.credential_file = std::move(path); });
  return {};
}

std::optional<HostingConfig> TomlConfigLoader::get_hosting() const {
  return locked([](Config& c) { return c.hosting; });
}
void TomlConfigLoader::set_hosting(std::optional<HostingConfig> hosting) {
  locked([&](Config& c) { c.hosting = std::move(hosting); });
}

ConfigSource TomlConfigLoader::get_source() const {
  return locked([](Config& c) { return c.source ? c.source->source : ConfigSource::User; });
}
void TomlConfigLoader::set_source(std::optional<ConfigSource> source) {
  locked([&](Config& c) {
    if (source == ConfigSource::Webhook) c.source = ConfigSourceConfig{ConfigSource::Webhook};
    else c.source.reset();
  });
}

std::string TomlConfigLoader::dump() const { return dump_text(false); }

std::string TomlConfigLoader::dump_redacted() const { return dump_text(true); }

std::string TomlConfigLoader::dump_text(bool redacted) const {
  const FlagTable defaults = flags_to_table(gen_default_flags());
  const FlagTable current = flags_to_table(locked([](Config& c) { return c.flags_record.value_or(FlagsInConfig{}); }));
  FlagTable changed;
  for (const auto& [key, value] : defaults) {
    if (auto it = current.find(key); it != current.end() && !(it->second == value)) changed.emplace(key, it->second);
  }

  Config copy = snapshot();
  if (copy.source && copy.source->source == ConfigSource::User) copy.source.reset();
  copy.flags = std::move(changed);
  if (copy.stun_servers == default_stun_servers_v4()) copy.stun_servers.reset();
  if (copy.stun_servers_v6 == default_stun_servers_v6()) copy.stun_servers_v6.reset();

  if (redacted) copy = redact_secrets(std::move(copy));
  auto text = config_to_toml(copy, /*pretty=*/true);
  // The setters refuse every value the writer cannot hold.
  if (!text) fatal("unexpected failure: the configuration could not be written");
  return std::move(*text);
}

Result<void> TomlConfigLoader::dump_to_file(const std::filesystem::path& path) const {
  return write_secret_file(path, dump());
}

Result<void> check_ipv6_public_addr_provider(bool provider, std::optional<Ipv6Network> prefix) {
  if (!provider || !prefix) return {};
  const auto& a = prefix->address();
  if (a.is_unspecified() || a.is_loopback() || is_unique_local_v6(a) || a.is_link_local() || a.is_multicast()) {
    return make_error(fmt::format(
        "the prefix {}/{} is not a valid global unicast IPv6 prefix; it must be a routable address range, not a "
        "private, link-local, or multicast address",
        prefix->address().to_string(), prefix->prefix_length()));
  }
  return {};
}

}  // namespace tessarin::config
