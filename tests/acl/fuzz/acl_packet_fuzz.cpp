// The packet parser on hostile IP packets, then the rule test on what it
// read. Neither may crash or read past the input; ports only ever come from
// a TCP or UDP header.
#include <array>
#include <cstdint>
#include <cstdlib>

#include "acl/packet_info.h"
#include "acl/rule.h"

using namespace tessarin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto rules = [] {
    pb::acl::Rule tcp;
    tcp.enabled = true;
    tcp.protocol = static_cast<int32_t>(acl::Protocol::Tcp);
    tcp.ports = {"22", "1000-2000"};
    tcp.source_ips = {"10.0.0.0/8", "fd00::/8"};
    pb::acl::Rule any;
    any.enabled = true;
    any.protocol = static_cast<int32_t>(acl::Protocol::Any);
    any.destination_ips = {"0.0.0.0/0"};
    any.source_ports = {"53"};
    return std::array{acl::process_rule(tcp), acl::process_rule(any)};
  }();
  auto info = acl::parse_ip_packet({data, size});
  if (!info) return 0;
  const bool portful = info->protocol == acl::Protocol::Tcp || info->protocol == acl::Protocol::Udp;
  if ((info->src_port || info->dst_port) && !portful) std::abort();
  if (info->packet_size != size) std::abort();
  for (const auto& r : rules) (void)acl::rule_matches(r, *info);
  return 0;
}
