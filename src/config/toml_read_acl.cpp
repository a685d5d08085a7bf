// The `acl` section: every record is a table whose keys are the message's
// field names; absent keys keep the message defaults.
#include "config/toml_read_detail.h"

namespace tessarin::config::detail {
namespace {

using namespace pb::acl;

template <class T>
FieldRule str(std::string_view name, T& target, bool secret = false) {
  return {name, [&target, secret](const toml::node& n, const std::string& p) -> Rd<void> {
            auto v = read_string(n, p, secret);
            if (!v) return std::unexpected(v.error());
            target = std::move(*v);
            return {};
          }};
}

FieldRule boolean(std::string_view name, bool& target) {
  return {name, [&target](const toml::node& n, const std::string& p) -> Rd<void> {
            auto v = read_bool(n, p);
            if (!v) return std::unexpected(v.error());
            target = *v;
            return {};
          }};
}

template <class T>
FieldRule integer(std::string_view name, T& target) {
  constexpr std::string_view type_name = std::is_signed_v<T> ? "i32" : "u32";
  return {name, [&target, type_name](const toml::node& n, const std::string& p) -> Rd<void> {
            auto v = read_int<T>(n, p, type_name);
            if (!v) return std::unexpected(v.error());
            target = *v;
            return {};
          }};
}

FieldRule strings(std::string_view name, std::vector<std::string>& target) {
  return {name, [&target](const toml::node& n, const std::string& p) -> Rd<void> {
            auto v = read_string_list(n, p);
            if (!v) return std::unexpected(v.error());
            target = std::move(*v);
            return {};
          }};
}

template <class T, class F>
FieldRule records(std::string_view name, std::vector<T>& target, F read_one) {
  return {name, [&target, read_one](const toml::node& n, const std::string& p) -> Rd<void> {
            auto v = read_list<T>(n, p, read_one);
            if (!v) return std::unexpected(v.error());
            target = std::move(*v);
            return {};
          }};
}

template <class T, class F>
FieldRule record(std::string_view name, std::optional<T>& target, F read_one) {
  return {name, [&target, read_one](const toml::node& n, const std::string& p) -> Rd<void> {
            auto v = read_one(n, p);
            if (!v) return std::unexpected(v.error());
            target = std::move(*v);
            return {};
          }};
}

Rd<Rule> read_rule(const toml::node& n, const std::string& path) {
  Rule r;
  FieldRule fields[] = {
      str("name", r.name),
      str("description", r.description),
      integer("priority", r.priority),
      boolean("enabled", r.enabled),
      integer("protocol", r.protocol),
      strings("ports", r.ports),
      strings("source_ips", r.source_ips),
      strings("destination_ips", r.destination_ips),
      strings("source_ports", r.source_ports),
      integer("action", r.action),
      integer("rate_limit", r.rate_limit),
      integer("burst_limit", r.burst_limit),
      boolean("stateful", r.stateful),
      strings("source_groups", r.source_groups),
      strings("destination_groups", r.destination_groups),
  };
  if (auto res = read_record(n, path, {"Rule"}, fields); !res) return std::unexpected(res.error());
  return r;
}

Rd<Chain> read_chain(const toml::node& n, const std::string& path) {
  Chain c;
  FieldRule fields[] = {
      str("name", c.name),
      integer("chain_type", c.chain_type),
      str("description", c.description),
      boolean("enabled", c.enabled),
      records("rules", c.rules, read_rule),
      integer("default_action", c.default_action),
  };
  if (auto res = read_record(n, path, {"Chain"}, fields); !res) return std::unexpected(res.error());
  return c;
}

Rd<GroupIdentity> read_group_identity(const toml::node& n, const std::string& path) {
  GroupIdentity g;
  FieldRule fields[] = {
      str("group_name", g.group_name),
      str("group_secret", g.group_secret, /*secret=*/true),
  };
  fields[0].required = fields[1].required = true;
  if (auto res = read_record(n, path, {"GroupIdentity", 2}, fields); !res) return std::unexpected(res.error());
  return g;
}

Rd<GroupInfo> read_group_info(const toml::node& n, const std::string& path) {
  GroupInfo g;
  FieldRule fields[] = {
      records("declares", g.declares, read_group_identity),
      strings("members", g.members),
  };
  if (auto res = read_record(n, path, {"GroupInfo"}, fields); !res) return std::unexpected(res.error());
  return g;
}

Rd<AclV1> read_acl_v1(const toml::node& n, const std::string& path) {
  AclV1 a;
  FieldRule fields[] = {
      records("chains", a.chains, read_chain),
      record("group", a.group, read_group_info),
  };
  if (auto res = read_record(n, path, {"AclV1"}, fields); !res) return std::unexpected(res.error());
  return a;
}

}  // namespace

Rd<Acl> read_acl(const toml::node& n, const std::string& path) {
  Acl acl;
  FieldRule fields[] = {record("acl_v1", acl.acl_v1, read_acl_v1)};
  if (auto res = read_record(n, path, {"Acl"}, fields); !res) return std::unexpected(res.error());
  return acl;
}

}  // namespace tessarin::config::detail
