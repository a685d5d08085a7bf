#include "instance/config_patch.h"

#include <set>

#include <boost/algorithm/string/trim.hpp>

#include "acl/filter.h"
#include "instance/effective_acl.h"
#include "instance/instance.h"
#include "proto/convert.h"
#include "route/peer_route.h"

TESSARIN_LOGGER("tessarin::instance::instance")

namespace tessarin::instance {
namespace asio = boost::asio;
namespace pbc = pb::api::config;

namespace detail {
const char* patch_action_name(int32_t action) {
  switch (action) {
    case 0: return "Add";
    case 1: return "Remove";
    case 2: return "Clear";
    default: return nullptr;
  }
}
void log_patch_line(bool warning, const std::string& line) {
  if (warning) {
    logger().warn("{}", line);
  } else {
    logger().info("{}", line);
  }
}
}  // namespace detail

namespace {

using config::Ipv4Network;

constexpr std::string_view kPortForwardType = "tessarin::common::config::PortForwardConfig";

int32_t action_of(const auto& entry) { return static_cast<int32_t>(entry.action); }

// Translates each entry's value; an entry that carries a value the node
// cannot represent refuses the whole patch.
template <class T, class Entry, class Get, class Convert>
Result<std::vector<ListEdit<T>>> edits_of(const std::vector<Entry>& entries, Get get, Convert convert) {
  std::vector<ListEdit<T>> out;
  for (const auto& e : entries) {
    ListEdit<T> edit{.action = action_of(e), .value = std::nullopt};
    if (const auto* v = get(e)) {
      auto converted = convert(*v);
      if (!converted) return std::unexpected(converted.error());
      edit.value = std::move(*converted);
    }
    out.push_back(std::move(edit));
  }
  return out;
}

Result<config::PortForwardConfig> port_forward_from_pb(const pb::common::PortForwardConfigPb& m) {
  config::PortForwardConfig out;
  if (m.bind_addr) out.bind_addr = proto::socket_addr_from_pb(*m.bind_addr);
  if (m.dst_addr) out.dst_addr = proto::socket_addr_from_pb(*m.dst_addr);
  out.proto = static_cast<int32_t>(m.socket_type) == 1 ? "udp" : "tcp";
  return out;
}

struct ProxyOp {
  int32_t action;
  Ipv4Network cidr;
  std::optional<Ipv4Network> mapped;
};

// Action -1 marks the entry without URL that ended the section.
struct ConnectorOp {
  int32_t action;
  std::optional<Url> url;
};

// Everything the patch will write, computed before anything is.
struct Plan {
  std::optional<std::vector<config::PortForwardConfig>> port_forwards;
  bool acl_section = false;
  std::optional<std::optional<pb::acl::Acl>> acl;
  std::optional<std::vector<std::string>> tcp_whitelist, udp_whitelist;
  std::optional<pb::acl::Acl> effective_acl;
  std::vector<ProxyOp> proxy_ops;
  std::optional<std::vector<Ipv4Network>> routes;
  std::optional<std::vector<config::IpAddress>> exit_nodes;
  std::optional<std::vector<Url>> mapped_listeners;
  std::vector<ConnectorOp> connector_ops;
  std::optional<std::string> hostname;
  std::optional<config::Ipv4Network> ipv4;
  std::optional<config::Ipv6Network> ipv6;
  std::optional<bool> disable_relay_data, provider, auto_addr;
  std::optional<std::optional<config::Ipv6Network>> prefix;
};

std::string cidr_text(const Ipv4Network& n) { return n.to_string(); }

Result<void> plan_public_ipv6(const config::ConfigLoader& cfg, const pbc::InstanceConfigPatch& p, Plan& plan) {
  auto prefix = cfg.get_ipv6_public_addr_prefix();
  if (p.ipv6_public_addr_prefix) {
    const std::string text = boost::algorithm::trim_copy(*p.ipv6_public_addr_prefix);
    if (text.empty()) {
      prefix.reset();
    } else {
      boost::system::error_code ec;
      auto parsed = boost::asio::ip::make_network_v6(text, ec);
      if (ec) return make_error("failed to parse ipv6 public address prefix: " + text);
      prefix = parsed;
    }
    plan.prefix = prefix;
  }
  const bool provider = p.ipv6_public_addr_provider.value_or(cfg.get_ipv6_public_addr_provider());
  // This node has no provider role: switching it on is refused.
  if (provider) return make_error(std::string(kProviderText));
  plan.provider = p.ipv6_public_addr_provider;
  plan.auto_addr = p.ipv6_public_addr_auto;
  return {};
}

Result<void> plan_acl(const config::ConfigLoader& cfg, const pbc::AclPatch& a, Plan& plan) {
  plan.acl_section = true;
  auto acl = cfg.get_acl();
  if (a.acl) {
    acl = *a.acl;
    plan.acl = acl;
  }
  auto string_edits = [](const std::vector<pbc::StringPatch>& entries) {
    std::vector<ListEdit<std::string>> out;
    for (const auto& e : entries) {
      out.push_back({.action = action_of(e),
                     .value = e.value.empty() ? std::nullopt : std::optional<std::string>(e.value)});
    }
    return out;
  };
  auto tcp = cfg.get_tcp_whitelist();
  auto udp = cfg.get_udp_whitelist();
  auto same = [](const std::string& s) { return s; };
  if (!a.tcp_whitelist.empty()) {
    tcp = apply_list_edits(std::move(tcp), string_edits(a.tcp_whitelist), "alloc::string::String", same);
    plan.tcp_whitelist = tcp;
  }
  if (!a.udp_whitelist.empty()) {
    udp = apply_list_edits(std::move(udp), string_edits(a.udp_whitelist), "alloc::string::String", same);
    plan.udp_whitelist = udp;
  }
  auto effective = build_effective_acl(acl, tcp, udp);
  if (!effective) return std::unexpected(effective.error());
  plan.effective_acl = std::move(*effective);
  return {};
}

Result<void> plan_proxy_networks(const std::vector<pbc::ProxyNetworkPatch>& entries,
                                 Plan& plan) {
  for (const auto& e : entries) {
    if (!e.cidr) continue;
    auto cidr = proto::ipv4_cidr_from_pb(*e.cidr);
    if (!cidr) return std::unexpected(cidr.error());
    std::optional<Ipv4Network> mapped;
    if (e.mapped_cidr) {
      auto m = proto::ipv4_cidr_from_pb(*e.mapped_cidr);
      if (!m) return std::unexpected(m.error());
      mapped = *m;
    }
    const int32_t action = action_of(e);
    if (action == 0 && mapped && mapped->prefix_length() != cidr->prefix_length()) {
      return make_error(fmt::format("Mapped CIDR must have the same network length as the original CIDR: {} != {}",
                                    cidr->to_string(), mapped->to_string()));
    }
    plan.proxy_ops.push_back({action, *cidr, mapped});
  }
  return {};
}

// Looks up every URL to remove among the connectors there will be by then.
asio::awaitable<Result<void>> plan_connectors(Instance& inst, const std::vector<pbc::UrlPatch>& entries, Plan& plan) {
  std::set<std::string> listed;
  for (const auto& c : co_await inst.connectors()->list_connectors()) listed.insert(c.url.str());
  for (const auto& e : entries) {
    if (!e.url) break;  // the rest of the section is dropped (logged when applied)
    auto url = proto::url_from_pb(*e.url);
    if (!url) co_return std::unexpected(url.error());
    const int32_t action = action_of(e);
    if (action == 0) listed.insert(url->str());
    if (action == 1 && listed.erase(url->str()) == 0) co_return make_error("Not found");
    if (action == 2) listed.clear();
    plan.connector_ops.push_back({action, *url});
  }
  if (plan.connector_ops.size() < entries.size()) plan.connector_ops.push_back({-1, std::nullopt});
  co_return Result<void>{};
}

asio::awaitable<Result<Plan>> make_plan(Instance& inst, const pbc::InstanceConfigPatch& p) {
  const auto& cfg = inst.global_ctx()->config();
  Plan plan;
  if (auto r = plan_public_ipv6(cfg, p, plan); !r) co_return std::unexpected(r.error());

  if (!p.port_forwards.empty()) {
    auto edits = edits_of<config::PortForwardConfig>(
        p.port_forwards, [](const pbc::PortForwardPatch& e) { return e.cfg ? &*e.cfg : nullptr; },
        port_forward_from_pb);
    if (!edits) co_return std::unexpected(edits.error());
    plan.port_forwards = apply_list_edits(cfg.get_port_forwards(), *edits, kPortForwardType,
                                          [](const config::PortForwardConfig& f) { return f.debug_text(); });
  }
  if (p.acl) {
    if (auto r = plan_acl(cfg, *p.acl, plan); !r) co_return std::unexpected(r.error());
  }
  if (auto r = plan_proxy_networks(p.proxy_networks, plan); !r) co_return std::unexpected(r.error());
  if (!p.routes.empty()) {
    auto edits = edits_of<Ipv4Network>(
        p.routes, [](const pbc::RoutePatch& e) { return e.cidr ? &*e.cidr : nullptr; }, proto::ipv4_cidr_from_pb);
    if (!edits) co_return std::unexpected(edits.error());
    plan.routes = apply_list_edits(cfg.get_routes().value_or(std::vector<Ipv4Network>{}), *edits,
                                   "cidr::Ipv4Cidr", cidr_text);
  }
  if (!p.exit_nodes.empty()) {
    auto edits = edits_of<config::IpAddress>(
        p.exit_nodes, [](const pbc::ExitNodePatch& e) { return e.node ? &*e.node : nullptr; }, proto::ip_addr_from_pb);
    if (!edits) co_return std::unexpected(edits.error());
    plan.exit_nodes = apply_list_edits(cfg.get_exit_nodes(), *edits, "std::net::IpAddr",
                                       [](const config::IpAddress& a) { return a.to_string(); });
  }
  if (!p.mapped_listeners.empty()) {
    auto edits = edits_of<Url>(
        p.mapped_listeners, [](const pbc::UrlPatch& e) { return e.url ? &*e.url : nullptr; },
        [](const pb::common::Url& u) { return proto::url_from_pb(u); });
    if (!edits) co_return std::unexpected(edits.error());
    plan.mapped_listeners = apply_list_edits(cfg.get_mapped_listeners(), *edits, "url::Url",
                                             [](const Url& u) { return u.str(); });
  }
  if (!p.connectors.empty()) {
    if (auto r = co_await plan_connectors(inst, p.connectors, plan); !r) co_return std::unexpected(r.error());
  }
  plan.hostname = p.hostname;
  if (p.ipv4) {
    auto v4 = proto::ipv4_inet_from_pb(*p.ipv4);
    if (!v4) co_return std::unexpected(v4.error());
    if (!cfg.get_dhcp()) plan.ipv4 = *v4;
  }
  if (p.ipv6) {
    auto v6 = proto::ipv6_inet_from_pb(*p.ipv6);
    if (!v6) co_return std::unexpected(v6.error());
    plan.ipv6 = *v6;
  }
  plan.disable_relay_data = p.disable_relay_data;
  co_return plan;
}

asio::awaitable<void> apply_acl(Instance& inst, Plan& plan) {
  auto& ctx = *inst.global_ctx();
  auto& cfg = ctx.config();
  if (plan.acl) cfg.set_acl(*plan.acl);
  if (plan.tcp_whitelist) cfg.set_tcp_whitelist(*plan.tcp_whitelist);
  if (plan.udp_whitelist) cfg.set_udp_whitelist(*plan.udp_whitelist);
  if (auto filter = std::dynamic_pointer_cast<acl::AclFilter>(ctx.get_acl_filter())) {
    filter->reload_rules(plan.effective_acl);
  }
  co_await inst.route()->refresh_acl_groups();
}

void apply_proxy_networks(config::ConfigLoader& cfg, const Plan& plan) {
  for (const auto& op : plan.proxy_ops) {
    switch (op.action) {
      case 0:
        logger().info("Proxy network added: {}", op.cidr.to_string());
        (void)cfg.add_proxy_cidr(op.cidr, op.mapped);  // checked by the plan
        break;
      case 1:
        logger().info("Proxy network removed: {}", op.cidr.to_string());
        cfg.remove_proxy_cidr(op.cidr);
        break;
      case 2:
        logger().info("Proxy networks cleared.");
        cfg.clear_proxy_cidrs();
        break;
      default:
        logger().warn("Invalid proxy network action: {}", op.action);
    }
  }
}

asio::awaitable<void> apply_connectors(ConnectorSeam& conns, const Plan& plan) {
  for (const auto& op : plan.connector_ops) {
    switch (op.action) {
      case -1:
        logger().warn("Connector url is None, skipping.");
        break;
      case 0:
        logger().info("Connector added: {}", op.url->str());
        conns.add_connector(*op.url);
        break;
      case 1:
        logger().info("Connector removed: {}", op.url->str());
        (void)co_await conns.remove_connector(*op.url);  // listed, checked by the plan
        break;
      case 2:
        logger().info("Connectors cleared.");
        for (const auto& c : co_await conns.list_connectors()) (void)co_await conns.remove_connector(c.url);
        break;
      default:
        logger().warn("Invalid connector action: {}", op.action);
    }
  }
}

}  // namespace

asio::awaitable<Result<void>> apply_config_patch(Instance& inst, const pbc::InstanceConfigPatch& patch) {
  for (const auto& e : patch.proxy_networks) {
    if (!e.cidr) logger().warn("Proxy network cidr is None, skipping.");
  }
  auto planned = co_await make_plan(inst, patch);
  if (!planned) co_return std::unexpected(planned.error());
  Plan& plan = *planned;

  auto& ctx = *inst.global_ctx();
  auto& cfg = ctx.config();
  if (plan.port_forwards) cfg.set_port_forwards(*plan.port_forwards);
  if (plan.acl_section) co_await apply_acl(inst, plan);
  apply_proxy_networks(cfg, plan);
  if (plan.routes) cfg.set_routes(plan.routes->empty() ? std::nullopt : plan.routes);
  if (plan.exit_nodes) {
    cfg.set_exit_nodes(*plan.exit_nodes);
    // The hub routes by its own copy of the list.
    inst.peer_manager()->hub().set_exit_nodes(cfg.get_exit_nodes());
  }
  if (plan.mapped_listeners) cfg.set_mapped_listeners(plan.mapped_listeners->empty() ? std::nullopt : plan.mapped_listeners);
  co_await apply_connectors(*inst.connectors(), plan);
  auto provider_wanted = [&cfg] { return cfg.get_ipv6_public_addr_provider() && !cfg.get_ipv6_public_addr_prefix(); };
  const bool provider_wanted_before = provider_wanted();
  if (plan.hostname) {
    ctx.set_hostname(*plan.hostname);
    cfg.set_hostname(*plan.hostname);
  }
  if (plan.ipv4) ctx.set_ipv4(*plan.ipv4);
  if (plan.ipv6) ctx.set_ipv6(*plan.ipv6);
  if (plan.ipv4 || plan.ipv6) {
    // The settings stand; an adapter that cannot be rebuilt on them is
    // the host's trouble, not the patch's.
    if (auto r = co_await inst.readdress_adapter(); !r) {
      logger().error("failed to move the adapter to the patched address: {}", r.error());
    }
  }
  if (plan.disable_relay_data) {
    auto flags = ctx.get_flags();
    flags.disable_relay_data = *plan.disable_relay_data;
    if (auto r = ctx.set_flags(std::move(flags)); !r) co_return std::unexpected(r.error());
  }
  if (plan.provider) cfg.set_ipv6_public_addr_provider(*plan.provider);
  if (plan.auto_addr) cfg.set_ipv6_public_addr_auto(*plan.auto_addr);
  if (plan.prefix) cfg.set_ipv6_public_addr_prefix(*plan.prefix);
  if (plan.prefix || plan.provider) {
    co_await inst.route()->ipv6_provider().reconcile();
    if (provider_wanted() && !provider_wanted_before) inst.route()->ipv6_provider().start();
  }

  ctx.issue_event(node::event::ConfigPatched{proto::RegisteredMessage::of(patch)});
  co_return Result<void>{};
}

}  // namespace tessarin::instance
