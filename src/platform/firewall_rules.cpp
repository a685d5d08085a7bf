#include <fmt/format.h>

#include "platform/firewall.h"
#include "platform/ip_prefix.h"

namespace tessarin::platform {

std::string firewall_table_name(const std::string& interface_name) {
  std::string out = "tessarin_";
  for (unsigned char c : interface_name) out += fmt::format("{:02x}", c);
  return out;
}

std::string firewall_remove_script(const std::string& interface_name) {
  const std::string t = firewall_table_name(interface_name);
  return fmt::format("table inet {0}\ndelete table inet {0}\n", t);
}

Result<std::string> firewall_script(const AdapterFirewallRules& rules) {
  // The name goes inside a quoted nft string: only plain characters pass.
  if (!is_safe_interface_name(rules.interface_name)) {
    return make_error("invalid interface name for firewall rules");
  }
  std::string set;
  for (const auto& n : rules.admitted) {
    if (!set.empty()) set += ", ";
    const auto plen = static_cast<uint8_t>(n.prefix_length());
    set += fmt::format("{}/{}", mask_host_bits(n.address(), plen).to_string(), plen);
  }
  std::string set_v6;
  for (const auto& n : rules.admitted_v6) {
    if (!set_v6.empty()) set_v6 += ", ";
    const auto plen = static_cast<uint8_t>(n.prefix_length());
    set_v6 += fmt::format("{}/{}", mask_host_bits(n.address(), plen).to_string(), plen);
  }
  const std::string t = firewall_table_name(rules.interface_name);
  std::string out = firewall_remove_script(rules.interface_name);
  out += fmt::format("table inet {} {{\n", t);
  for (const char* hook : {"input", "forward"}) {
    out += fmt::format("  chain {0} {{\n    type filter hook {0} priority 0; policy accept;\n", hook);
    if (!set.empty()) {
      out += fmt::format("    iifname \"{}\" ip saddr {{ {} }} accept\n", rules.interface_name, set);
    }
    if (!set_v6.empty()) {
      out += fmt::format("    iifname \"{}\" ip6 saddr {{ {} }} accept\n", rules.interface_name, set_v6);
    }
    out += fmt::format("    iifname \"{}\" drop\n  }}\n", rules.interface_name);
  }
  out += "}\n";
  return out;
}

}  // namespace tessarin::platform
