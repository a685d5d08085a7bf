// Writing the record as TOML text. Our own writer: the key order and the
// section layout are fixed, which a generic TOML library does not keep.
#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/escape.h"
#include "base/utf8.h"
#include "config/toml_document.h"
#include "config/value_forms.h"

namespace tessarin::config {
namespace {

struct Value;

// Entries in insertion order.
struct Table {
  std::vector<std::string> keys;
  std::vector<Value> values;
  void add(std::string key, Value value);
  bool empty() const { return keys.empty(); }
};

struct Value {
  std::variant<std::string, bool, int64_t, double, std::vector<Value>, Table> v;
};

void Table::add(std::string key, Value value) {
  keys.push_back(std::move(key));
  values.push_back(std::move(value));
}

Value text(std::string_view s) {
  if (valid_utf8(s)) return {std::string(s)};
  return {encode_utf8(decode_utf8_lossy(s))};
}

Value texts(const std::vector<std::string>& list) {
  std::vector<Value> out;
  for (const auto& s : list) out.push_back(text(s));
  return {std::move(out)};
}

template <class T, class F>
Value list(const std::vector<T>& items, F to_value) {
  std::vector<Value> out;
  for (const auto& item : items) out.push_back(to_value(item));
  return {std::move(out)};
}

// ---- records -------------------------------------------------------------

Value network_identity(const NetworkIdentity& id) {
  Table t;
  t.add("network_name", text(id.network_name));
  if (id.network_secret) t.add("network_secret", text(*id.network_secret));
  return {std::move(t)};
}

Value peer(const PeerConfig& p) {
  Table t;
  t.add("uri", text(p.uri.str()));
  if (p.peer_public_key) t.add("peer_public_key", text(*p.peer_public_key));
  return {std::move(t)};
}

Value proxy_network(const ProxyNetworkConfig& p) {
  Table t;
  t.add("cidr", text(format_ipv4_network(p.cidr)));
  if (p.mapped_cidr) t.add("mapped_cidr", text(format_ipv4_network(*p.mapped_cidr)));
  if (p.allow) t.add("allow", texts(*p.allow));
  return {std::move(t)};
}

Value vpn_portal(const VpnPortalConfig& v) {
  Table t;
  t.add("client_cidr", text(format_ipv4_network(v.client_cidr)));
  t.add("wireguard_listen", text(format_socket_address(v.wireguard_listen)));
  return {std::move(t)};
}

Value port_forward(const PortForwardConfig& p) {
  Table t;
  t.add("bind_addr", text(format_socket_address(p.bind_addr)));
  t.add("dst_addr", text(format_socket_address(p.dst_addr)));
  t.add("proto", text(p.proto));
  return {std::move(t)};
}

Value secure_mode(const SecureModeConfig& s) {
  Table t;
  t.add("enabled", {s.enabled});
  if (s.local_private_key) t.add("local_private_key", text(*s.local_private_key));
  if (s.local_public_key) t.add("local_public_key", text(*s.local_public_key));
  return {std::move(t)};
}

Value rule(const pb::acl::Rule& r) {
  Table t;
  t.add("name", text(r.name));
  t.add("description", text(r.description));
  t.add("priority", {int64_t{r.priority}});
  t.add("enabled", {r.enabled});
  t.add("protocol", {int64_t{r.protocol}});
  t.add("ports", texts(r.ports));
  t.add("source_ips", texts(r.source_ips));
  t.add("destination_ips", texts(r.destination_ips));
  t.add("source_ports", texts(r.source_ports));
  t.add("action", {int64_t{r.action}});
  t.add("rate_limit", {int64_t{r.rate_limit}});
  t.add("burst_limit", {int64_t{r.burst_limit}});
  t.add("stateful", {r.stateful});
  t.add("source_groups", texts(r.source_groups));
  t.add("destination_groups", texts(r.destination_groups));
  return {std::move(t)};
}

Value chain(const pb::acl::Chain& c) {
  Table t;
  t.add("name", text(c.name));
  t.add("chain_type", {int64_t{c.chain_type}});
  t.add("description", text(c.description));
  t.add("enabled", {c.enabled});
  t.add("rules", list(c.rules, rule));
  t.add("default_action", {int64_t{c.default_action}});
  return {std::move(t)};
}

Value group_identity(const pb::acl::GroupIdentity& g) {
  Table t;
  t.add("group_name", text(g.group_name));
  t.add("group_secret", text(g.group_secret));
  return {std::move(t)};
}

Value acl(const Acl& a) {
  Table t;
  if (a.acl_v1) {
    Table v1;
    v1.add("chains", list(a.acl_v1->chains, chain));
    if (a.acl_v1->group) {
      Table g;
      g.add("declares", list(a.acl_v1->group->declares, group_identity));
      g.add("members", texts(a.acl_v1->group->members));
      v1.add("group", {std::move(g)});
    }
    t.add("acl_v1", {std::move(v1)});
  }
  return {std::move(t)};
}

Result<Value> flag_value(const FlagValue& f) {
  struct V {
    Result<Value> operator()(std::monostate) const { return make_error("a null value cannot be written to TOML"); }
    Result<Value> operator()(bool b) const { return Value{b}; }
    Result<Value> operator()(uint64_t n) const {
      if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return make_error(fmt::format("integer {} is out of the range of TOML integers", n));
      }
      return Value{static_cast<int64_t>(n)};
    }
    Result<Value> operator()(int64_t n) const { return Value{n}; }
    Result<Value> operator()(double d) const { return Value{d}; }
    Result<Value> operator()(const std::string& s) const { return text(s); }
    Result<Value> operator()(const FlagValue::List& l) const {
      std::vector<Value> out;
      for (const auto& el : l) {
        auto v = flag_value(el);
        if (!v) return v;
        out.push_back(std::move(*v));
      }
      return Value{std::move(out)};
    }
    Result<Value> operator()(const FlagValue::Table& m) const {
      Table t;
      for (const auto& [k, el] : m) {
        auto v = flag_value(el);
        if (!v) return v;
        t.add(k, std::move(*v));
      }
      return Value{std::move(t)};
    }
  };
  return std::visit(V{}, f.v);
}

Value source_table(const ConfigSourceConfig& c) {
  Table s;
  s.add("source", {std::string(c.source == ConfigSource::Webhook ? "webhook" : "user")});
  return {std::move(s)};
}

// Counts above TOML's integer range are written as its largest integer.
Value hosting_table(const HostingConfig& c) {
  Table h;
  auto count = [&](const char* key, const std::optional<uint64_t>& v) {
    if (v) h.add(key, {static_cast<int64_t>(std::min<uint64_t>(*v, std::numeric_limits<int64_t>::max()))});
  };
  count("max_networks", c.max_networks);
  count("max_networks_per_address", c.max_networks_per_address);
  count("max_networks_per_prefix64", c.max_networks_per_prefix64);
  count("max_peers", c.max_peers);
  count("max_peers_per_network", c.max_peers_per_network);
  count("max_peers_per_source", c.max_peers_per_source);
  count("max_network_memory", c.max_network_memory);
  if (c.fair_shares) h.add("fair_shares", {*c.fair_shares});
  return {std::move(h)};
}

Result<Table> config_to_table(const Config& c) {
  Table t;
  auto opt_text = [&](const char* key, const std::optional<std::string>& v) {
    if (v) t.add(key, text(*v));
  };
  auto opt_bool = [&](const char* key, const std::optional<bool>& v) {
    if (v) t.add(key, {*v});
  };
  auto url_text = [](const Url& u) { return text(u.str()); };

  opt_text("netns", c.netns);
  opt_text("hostname", c.hostname);
  opt_text("instance_name", c.instance_name);
  if (c.instance_id) t.add("instance_id", text(format_uuid(*c.instance_id)));
  opt_text("ipv4", c.ipv4);
  opt_text("ipv6", c.ipv6);
  opt_bool("ipv6_public_addr_provider", c.ipv6_public_addr_provider);
  opt_bool("ipv6_public_addr_auto", c.ipv6_public_addr_auto);
  opt_text("ipv6_public_addr_prefix", c.ipv6_public_addr_prefix);
  opt_bool("dhcp", c.dhcp);
  if (c.network_identity) t.add("network_identity", network_identity(*c.network_identity));
  if (c.listeners) t.add("listeners", list(*c.listeners, url_text));
  if (c.mapped_listeners) t.add("mapped_listeners", list(*c.mapped_listeners, url_text));
  if (c.exit_nodes) t.add("exit_nodes", list(*c.exit_nodes, [](const IpAddress& a) { return text(a.to_string()); }));
  if (c.peer) t.add("peer", list(*c.peer, peer));
  if (c.proxy_network) t.add("proxy_network", list(*c.proxy_network, proxy_network));
  if (c.vpn_portal_config) t.add("vpn_portal_config", vpn_portal(*c.vpn_portal_config));
  if (c.routes) {
    t.add("routes", list(*c.routes, [](const Ipv4Network& n) { return text(format_ipv4_network(n)); }));
  }
  if (c.socks5_proxy) t.add("socks5_proxy", url_text(*c.socks5_proxy));
  if (c.port_forward) t.add("port_forward", list(*c.port_forward, port_forward));
  if (c.secure_mode) t.add("secure_mode", secure_mode(*c.secure_mode));
  if (c.flags) {
    auto v = flag_value(FlagValue{*c.flags});
    if (!v) return std::unexpected(v.error());
    t.add("flags", std::move(*v));
  }
  if (c.acl) t.add("acl", acl(*c.acl));
  if (c.tcp_whitelist) t.add("tcp_whitelist", texts(*c.tcp_whitelist));
  if (c.udp_whitelist) t.add("udp_whitelist", texts(*c.udp_whitelist));
  if (c.stun_servers) t.add("stun_servers", texts(*c.stun_servers));
  if (c.stun_servers_v6) t.add("stun_servers_v6", texts(*c.stun_servers_v6));
  if (c.credential_file) {
    const std::string path = c.credential_file->string();
    if (!valid_utf8(path)) return make_error("path contains invalid UTF-8 characters");
    t.add("credential_file", {path});
  }
  if (c.source) t.add("source", source_table(*c.source));
  if (c.hosting) t.add("hosting", hosting_table(*c.hosting));
  return t;
}

// ---- rendering -------------------------------------------------------------

std::string render_key(std::string_view key) {
  const bool bare = !key.empty() && key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                                          "0123456789_-") == std::string_view::npos;
  if (bare) return std::string(key);
  return quoted(key, EscapeStyle::ConfigDebug);
}

std::string render_string(std::string_view s) { return quoted(s, EscapeStyle::Toml); }

std::string render_float(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  std::string s = fmt::format("{}", d);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

bool is_table(const Value& v) { return std::holds_alternative<Table>(v.v); }

// A non-empty array made only of tables becomes [[...]] sections.
bool is_table_array(const Value& v) {
  const auto* arr = std::get_if<std::vector<Value>>(&v.v);
  if (!arr || arr->empty()) return false;
  for (const auto& el : *arr) {
    if (!is_table(el)) return false;
  }
  return true;
}

bool is_section(const Value& v) { return is_table(v) || is_table_array(v); }

std::string render_inline(const Value& v, bool pretty);

std::string render_inline_table(const Table& t) {
  if (t.empty()) return "{}";
  std::string out = "{ ";
  for (size_t i = 0; i < t.keys.size(); ++i) {
    if (i) out += ", ";
    out += render_key(t.keys[i]) + " = " + render_inline(t.values[i], false);
  }
  return out + " }";
}

std::string render_inline(const Value& v, bool pretty) {
  struct V {
    bool pretty;
    std::string operator()(const std::string& s) const { return render_string(s); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(int64_t n) const { return fmt::format("{}", n); }
    std::string operator()(double d) const { return render_float(d); }
    std::string operator()(const std::vector<Value>& arr) const {
      if (pretty && arr.size() >= 2) {
        std::string out = "[\n";
        for (const auto& el : arr) out += "    " + render_inline(el, false) + ",\n";
        return out + "]";
      }
      std::string out = "[";
      for (size_t i = 0; i < arr.size(); ++i) {
        if (i) out += ", ";
        out += render_inline(arr[i], false);
      }
      return out + "]";
    }
    std::string operator()(const Table& t) const { return render_inline_table(t); }
  };
  return std::visit(V{pretty}, v.v);
}

std::string dotted(const std::vector<std::string>& path) {
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) {
    if (i) out += '.';
    out += render_key(path[i]);
  }
  return out;
}

class Renderer {
 public:
  explicit Renderer(bool pretty) : pretty_(pretty) {}

  void body(const Table& t, std::vector<std::string>& path) {
    for (size_t i = 0; i < t.keys.size(); ++i) {
      if (is_section(t.values[i])) continue;
      out_ += render_key(t.keys[i]) + " = " + render_inline(t.values[i], pretty_) + "\n";
    }
    for (size_t i = 0; i < t.keys.size(); ++i) {
      const Value& v = t.values[i];
      if (!is_section(v)) continue;
      path.push_back(t.keys[i]);
      if (const auto* sub = std::get_if<Table>(&v.v)) {
        const bool has_plain = std::any_of(sub->values.begin(), sub->values.end(),
                                           [](const Value& x) { return !is_section(x); });
        if (has_plain || sub->empty()) header("[" + dotted(path) + "]");
        body(*sub, path);
      } else {
        for (const auto& el : std::get<std::vector<Value>>(v.v)) {
          header("[[" + dotted(path) + "]]");
          body(std::get<Table>(el.v), path);
        }
      }
      path.pop_back();
    }
  }

  std::string take() { return std::move(out_); }

 private:
  void header(const std::string& h) {
    if (!out_.empty()) out_ += "\n";
    out_ += h + "\n";
  }

  bool pretty_;
  std::string out_;
};

}  // namespace

Result<std::string> config_to_toml(const Config& config, bool pretty) {
  auto table = config_to_table(config);
  if (!table) return std::unexpected(table.error());
  Renderer r(pretty);
  std::vector<std::string> path;
  r.body(*table, path);
  return r.take();
}

}  // namespace tessarin::config
