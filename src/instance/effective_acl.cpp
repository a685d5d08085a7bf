#include "instance/effective_acl.h"

#include "acl/rule.h"

namespace tessarin::instance {
namespace {

using pb::acl::Action;
using pb::acl::Protocol;

pb::acl::Rule whitelist_rule(std::string name, std::string description, uint32_t priority, Protocol protocol,
                             std::vector<std::string> ports, Action action, bool stateful) {
  pb::acl::Rule r;
  r.name = std::move(name);
  r.description = std::move(description);
  r.priority = priority;
  r.enabled = true;
  r.protocol = static_cast<int32_t>(protocol);
  r.ports = std::move(ports);
  r.action = static_cast<int32_t>(action);
  r.stateful = stateful;
  return r;
}

}  // namespace

Result<std::optional<pb::acl::Acl>> build_effective_acl(const std::optional<pb::acl::Acl>& acl,
                                                        std::span<const std::string> tcp_whitelist,
                                                        std::span<const std::string> udp_whitelist) {
  if (acl) {
    if (auto checked = acl::check_rules(*acl); !checked) return std::unexpected(checked.error());
  }
  if (tcp_whitelist.empty() && udp_whitelist.empty()) return acl;

  pb::acl::Chain chain;
  chain.name = "inbound_whitelist";
  chain.description = "Auto-generated inbound whitelist from CLI";
  chain.chain_type = static_cast<int32_t>(pb::acl::ChainType::Inbound);
  chain.default_action = static_cast<int32_t>(Action::Allow);
  chain.enabled = true;
  if (!tcp_whitelist.empty()) {
    auto ports = acl::parse_port_list(tcp_whitelist);
    if (!ports) return std::unexpected(ports.error());
    chain.rules.push_back(whitelist_rule("tcp_whitelist", "Auto-generated TCP whitelist rule", 1000, Protocol::Tcp,
                                         std::move(*ports), Action::Allow, true));
    chain.rules.push_back(whitelist_rule("tcp_whitelist_deny_other",
                                         "Auto-generated TCP whitelist rule to deny other ports", 0, Protocol::Tcp,
                                         {"0-65535"}, Action::Drop, false));
  }
  if (!udp_whitelist.empty()) {
    auto ports = acl::parse_port_list(udp_whitelist);
    if (!ports) return std::unexpected(ports.error());
    const uint32_t priority = tcp_whitelist.empty() ? 1000 : 999;
    chain.rules.push_back(whitelist_rule("udp_whitelist", "Auto-generated UDP whitelist rule", priority, Protocol::Udp,
                                         std::move(*ports), Action::Allow, false));
    chain.rules.push_back(whitelist_rule("udp_whitelist_deny_other",
                                         "Auto-generated UDP whitelist rule to deny other ports", 0, Protocol::Udp,
                                         {"0-65535"}, Action::Drop, false));
  }

  pb::acl::Acl out;
  if (acl && acl->acl_v1) out = *acl;
  if (!out.acl_v1) out.acl_v1.emplace();
  if (!out.acl_v1->group && !(acl && acl->acl_v1)) out.acl_v1->group.emplace();
  out.acl_v1->chains.push_back(std::move(chain));
  return std::optional<pb::acl::Acl>(std::move(out));
}

Result<std::optional<pb::acl::Acl>> effective_acl(const config::ConfigLoader& config) {
  const auto tcp = config.get_tcp_whitelist();
  const auto udp = config.get_udp_whitelist();
  return build_effective_acl(config.get_acl(), tcp, udp);
}

}  // namespace tessarin::instance
