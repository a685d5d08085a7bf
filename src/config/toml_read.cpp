// Reading the top-level table and the records of the configuration document.
#define TOML_IMPLEMENTATION
#include "config/toml_read_detail.h"

#include <sstream>

#include "base/escape.h"
#include "config/toml_document.h"
#include "config/value_forms.h"

namespace tessarin::config {
namespace {

using namespace detail;

// Stores what a field reader produced into an optional slot of the record.
template <class T, class F>
FieldRule into(std::string_view name, std::optional<T>& slot, F read, bool required = false) {
  return {name,
          [&slot, read](const toml::node& n, const std::string& p) -> Rd<void> {
            auto v = read(n, p);
            if (!v) return std::unexpected(v.error());
            slot = std::move(*v);
            return {};
          },
          required};
}

// A string value parsed by `parse`; a refused parse gives its own message.
template <class T, class P>
auto parsed(std::string_view expected, P parse) {
  return [expected, parse](const toml::node& n, const std::string& p) -> Rd<T> {
    const auto* s = n.as_string();
    if (!s) return invalid_type(n, p, expected);
    auto v = parse(s->get());
    if (!v) return fail(n, p, v.error().text());
    return std::move(*v);
  };
}

Rd<Url> read_url(const toml::node& n, const std::string& p) {
  const auto* s = n.as_string();
  if (!s) return invalid_type(n, p, "a string representing an URL");
  auto url = Url::parse(s->get());
  if (!url) {
    return fail(n, p, fmt::format("{}: {}", url.error().text(), quoted(s->get(), EscapeStyle::ConfigDebug)));
  }
  return std::move(*url);
}

const auto read_socket_address = parsed<SocketAddress>("socket address", parse_socket_address);
const auto read_ip_address = parsed<IpAddress>("IP address", parse_ip_address);
const auto read_ipv4_network = parsed<Ipv4Network>("a string", parse_ipv4_network);

Rd<std::string> read_text(const toml::node& n, const std::string& p) { return read_string(n, p); }
Rd<std::string> read_secret_text(const toml::node& n, const std::string& p) { return read_string(n, p, true); }
Rd<bool> read_boolean(const toml::node& n, const std::string& p) { return read_bool(n, p); }
Rd<std::vector<std::string>> read_texts(const toml::node& n, const std::string& p) {
  return read_string_list(n, p);
}

Rd<Uuid> read_uuid(const toml::node& n, const std::string& p) {
  constexpr std::string_view kExpected = "a formatted UUID string";
  if (const auto* s = n.as_string()) {
    auto id = parse_uuid(s->get());
    if (!id) return fail(n, p, id.error().text());
    return *id;
  }
  const auto* arr = n.as_array();
  if (!arr) return invalid_type(n, p, kExpected);
  if (arr->size() != 16) return fail(n, p, fmt::format("invalid length {}, expected {}", arr->size(), kExpected));
  Uuid id{};
  for (size_t i = 0; i < 16; ++i) {
    auto b = read_int<uint8_t>(*arr->get(i), index_path(p, i), "u8");
    if (!b) return std::unexpected(b.error());
    id.data[i] = *b;
  }
  return id;
}

Rd<NetworkIdentity> read_network_identity(const toml::node& n, const std::string& p) {
  std::optional<std::string> name, secret;
  FieldRule fields[] = {into("network_name", name, read_text, true), into("network_secret", secret, read_secret_text)};
  if (auto r = read_record(n, p, {"NetworkIdentity", 2}, fields); !r) return std::unexpected(r.error());
  return NetworkIdentity{std::move(*name), std::move(secret), std::nullopt};
}

Rd<PeerConfig> read_peer(const toml::node& n, const std::string& p) {
  std::optional<Url> uri;
  std::optional<std::string> key;
  FieldRule fields[] = {into("uri", uri, read_url, true), into("peer_public_key", key, read_text)};
  if (auto r = read_record(n, p, {"PeerConfig", 2}, fields); !r) return std::unexpected(r.error());
  return PeerConfig{std::move(*uri), std::move(key)};
}

Rd<ProxyNetworkConfig> read_proxy_network(const toml::node& n, const std::string& p) {
  std::optional<Ipv4Network> cidr, mapped;
  std::optional<std::vector<std::string>> allow;
  FieldRule fields[] = {into("cidr", cidr, read_ipv4_network, true), into("mapped_cidr", mapped, read_ipv4_network),
                        into("allow", allow, read_texts)};
  if (auto r = read_record(n, p, {"ProxyNetworkConfig", 3}, fields); !r) return std::unexpected(r.error());
  return ProxyNetworkConfig{*cidr, mapped, std::move(allow)};
}

Rd<VpnPortalConfig> read_vpn_portal(const toml::node& n, const std::string& p) {
  std::optional<Ipv4Network> cidr;
  std::optional<SocketAddress> listen;
  FieldRule fields[] = {into("client_cidr", cidr, read_ipv4_network, true),
                        into("wireguard_listen", listen, read_socket_address, true)};
  if (auto r = read_record(n, p, {"VpnPortalConfig", 2}, fields); !r) return std::unexpected(r.error());
  return VpnPortalConfig{*cidr, *listen};
}

Rd<PortForwardConfig> read_port_forward(const toml::node& n, const std::string& p) {
  std::optional<SocketAddress> bind, dst;
  std::optional<std::string> proto;
  FieldRule fields[] = {into("bind_addr", bind, read_socket_address, true),
                        into("dst_addr", dst, read_socket_address, true), into("proto", proto, read_text, true)};
  if (auto r = read_record(n, p, {"PortForwardConfig", 3}, fields); !r) return std::unexpected(r.error());
  return PortForwardConfig{*bind, *dst, std::move(*proto)};
}

Rd<SecureModeConfig> read_secure_mode(const toml::node& n, const std::string& p) {
  std::optional<bool> enabled;
  std::optional<std::string> priv, pub;
  FieldRule fields[] = {into("enabled", enabled, read_boolean, true),
                        into("local_private_key", priv, read_secret_text), into("local_public_key", pub, read_text)};
  if (auto r = read_record(n, p, {"SecureModeConfig", 3}, fields); !r) return std::unexpected(r.error());
  SecureModeConfig out;
  out.enabled = *enabled;
  out.local_private_key = std::move(priv);
  out.local_public_key = std::move(pub);
  return out;
}

template <class T, class F>
auto list_of(F read_one) {
  return [read_one](const toml::node& n, const std::string& p) { return read_list<T>(n, p, read_one); };
}

FlagValue flag_value_of(const toml::node& n) {
  FlagValue out;
  if (const auto* s = n.as_string()) {
    out.v = s->get();
  } else if (const auto* i = n.as_integer()) {
    if (i->get() >= 0) out.v = static_cast<uint64_t>(i->get());
    else out.v = i->get();
  } else if (const auto* f = n.as_floating_point()) {
    out.v = f->get();
  } else if (const auto* b = n.as_boolean()) {
    out.v = b->get();
  } else if (const auto* arr = n.as_array()) {
    FlagValue::List list;
    for (const auto& el : *arr) list.push_back(flag_value_of(el));
    out.v = std::move(list);
  } else if (const auto* t = n.as_table()) {
    FlagValue::Table table;
    for (auto&& [k, v] : *t) table.emplace(std::string(k.str()), flag_value_of(v));
    out.v = std::move(table);
  } else {
    // Date and time values are kept as their text.
    std::ostringstream text;
    if (const auto* d = n.as_date()) text << *d;
    if (const auto* tm = n.as_time()) text << *tm;
    if (const auto* dt = n.as_date_time()) text << *dt;
    out.v = text.str();
  }
  return out;
}

Rd<FlagTable> read_flags(const toml::node& n, const std::string& p) {
  const auto* t = n.as_table();
  if (!t) return invalid_type(n, p, "a map");
  return std::get<FlagTable>(flag_value_of(n).v);
}

Rd<std::filesystem::path> read_path(const toml::node& n, const std::string& p) {
  const auto* s = n.as_string();
  if (!s) return invalid_type(n, p, "path string");
  return std::filesystem::path(s->get());
}

// The source variant: "user" / "webhook", or a one-key table naming one of them.
Rd<ConfigSource> read_source_variant(const toml::node& n, const std::string& p) {
  auto variant = [&](std::string_view name) -> Rd<ConfigSource> {
    if (name == "user") return ConfigSource::User;
    if (name == "webhook") return ConfigSource::Webhook;
    return fail(n, p, fmt::format("unknown variant `{}`, expected `user` or `webhook`", name));
  };
  if (const auto* s = n.as_string()) return variant(s->get());
  const auto* t = n.as_table();
  if (!t) return fail(n, p, "wanted string or table");
  if (t->empty()) return fail(n, p, "wanted exactly 1 element, found 0 elements");
  if (t->size() > 1) return fail(n, p, "wanted exactly 1 element, more than 1 element");
  for (auto&& [key, value] : *t) {
    auto v = variant(key.str());
    if (!v) return v;
    if (const auto* inner = value.as_table(); inner && !inner->empty()) return fail(value, p, "expected empty table");
    if (const auto* inner = value.as_array(); inner && !inner->empty()) return fail(value, p, "expected empty array");
    if (!value.is_table() && !value.is_array()) return fail(value, p, "expected empty table");
    return v;
  }
  return fail(n, p, "wanted exactly 1 element, found 0 elements");
}

Rd<ConfigSourceConfig> read_source(const toml::node& n, const std::string& p) {
  const toml::node* body = &n;
  if (const auto* arr = n.as_array()) {
    if (arr->empty()) return fail(n, p, "invalid length 0, expected struct ConfigSourceConfig with 1 element");
    auto v = read_source_variant(*arr->get(0), index_path(p, 0));
    if (!v) return std::unexpected(v.error());
    return ConfigSourceConfig{*v};
  }
  std::optional<ConfigSource> source;
  FieldRule fields[] = {into("source", source, read_source_variant, true)};
  if (auto r = read_record(*body, p, {"ConfigSourceConfig", 1}, fields); !r) return std::unexpected(r.error());
  return ConfigSourceConfig{*source};
}

Rd<HostingConfig> read_hosting(const toml::node& n, const std::string& p) {
  HostingConfig h;
  auto count = [](const toml::node& v, const std::string& path) { return read_int<uint64_t>(v, path, "u64"); };
  FieldRule fields[] = {
      into("max_networks", h.max_networks, count),
      into("max_networks_per_address", h.max_networks_per_address, count),
      into("max_networks_per_prefix64", h.max_networks_per_prefix64, count),
      into("max_peers", h.max_peers, count),
      into("max_peers_per_network", h.max_peers_per_network, count),
      into("max_peers_per_source", h.max_peers_per_source, count),
      into("max_network_memory", h.max_network_memory, count),
      into("fair_shares", h.fair_shares, read_boolean),
  };
  if (!n.is_table()) return invalid_type(n, p, "struct HostingConfig");
  if (auto r = read_record(n, p, {"HostingConfig"}, fields); !r) return std::unexpected(r.error());
  return h;
}

Rd<Config> read_config(const toml::table& root) {
  Config c;
  FieldRule fields[] = {
      into("netns", c.netns, read_text),
      into("hostname", c.hostname, read_text),
      into("instance_name", c.instance_name, read_text),
      into("instance_id", c.instance_id, read_uuid),
      into("ipv4", c.ipv4, read_text),
      into("ipv6", c.ipv6, read_text),
      into("ipv6_public_addr_provider", c.ipv6_public_addr_provider, read_boolean),
      into("ipv6_public_addr_auto", c.ipv6_public_addr_auto, read_boolean),
      into("ipv6_public_addr_prefix", c.ipv6_public_addr_prefix, read_text),
      into("dhcp", c.dhcp, read_boolean),
      into("network_identity", c.network_identity, read_network_identity),
      into("listeners", c.listeners, list_of<Url>(read_url)),
      into("mapped_listeners", c.mapped_listeners, list_of<Url>(read_url)),
      into("exit_nodes", c.exit_nodes, list_of<IpAddress>(read_ip_address)),
      into("peer", c.peer, list_of<PeerConfig>(read_peer)),
      into("proxy_network", c.proxy_network, list_of<ProxyNetworkConfig>(read_proxy_network)),
      into("vpn_portal_config", c.vpn_portal_config, read_vpn_portal),
      into("routes", c.routes, list_of<Ipv4Network>(read_ipv4_network)),
      into("socks5_proxy", c.socks5_proxy, read_url),
      into("port_forward", c.port_forward, list_of<PortForwardConfig>(read_port_forward)),
      into("secure_mode", c.secure_mode, read_secure_mode),
      into("flags", c.flags, read_flags),
      into("acl", c.acl, read_acl),
      into("tcp_whitelist", c.tcp_whitelist, read_texts),
      into("udp_whitelist", c.udp_whitelist, read_texts),
      into("stun_servers", c.stun_servers, read_texts),
      into("stun_servers_v6", c.stun_servers_v6, read_texts),
      into("credential_file", c.credential_file, read_path),
      into("source", c.source, read_source),
      into("hosting", c.hosting, read_hosting),
  };
  if (auto r = read_record(root, "", {"Config"}, fields); !r) return std::unexpected(r.error());
  return c;
}

// toml++ syntax messages may quote pieces of the text; keep only short quoted
// tokens (a character, a keyword) so no value of the document leaks out.
std::string sanitize_syntax_message(std::string_view msg) {
  std::string out;
  size_t i = 0;
  while (i < msg.size()) {
    const char q = msg[i];
    if (q == '\'' || q == '"') {
      const size_t end = msg.find(q, i + 1);
      if (end != std::string_view::npos) {
        if (end - i - 1 <= 4) out.append(msg.substr(i, end - i + 1));
        else out.append("<...>");
        i = end + 1;
        continue;
      }
    }
    out += q;
    ++i;
  }
  return out;
}

}  // namespace

Result<Config> config_from_toml(std::string_view text, std::vector<SkippedKey>* skipped) {
  if (auto bad = check_toml_text(text)) {
    return std::unexpected(
        Error(fmt::format("TOML parse error at line {}, column {}: {}", bad->line, bad->column, bad->message)));
  }
  auto parsed_doc = toml::parse(text);
  if (!parsed_doc) {
    const auto& e = parsed_doc.error();
    return std::unexpected(Error(fmt::format("TOML parse error at line {}, column {}: {}", e.source().begin.line,
                                             e.source().begin.column, sanitize_syntax_message(e.description()))));
  }
  std::vector<UnknownKey> unknown;
  unknown_keys_sink = &unknown;
  auto config = read_config(parsed_doc.table());
  unknown_keys_sink = nullptr;
  if (skipped) {
    for (auto& u : unknown) {
      std::string closest;
      if (!u.closest.empty()) {
        const size_t dot = u.path.rfind('.');
        closest = dot == std::string::npos ? u.closest : u.path.substr(0, dot + 1) + u.closest;
      }
      skipped->push_back({std::move(u.path), std::move(closest)});
    }
  }
  if (!config) {
    const auto& f = config.error();
    std::string where = fmt::format("TOML parse error at line {}, column {}", f.line, f.column);
    if (!f.path.empty()) where += fmt::format(", key `{}`", f.path);
    return std::unexpected(Error(fmt::format("{}: {}", where, f.message)));
  }
  return std::move(*config);
}

}  // namespace tessarin::config
