#include "acl/rule.h"

#include <algorithm>
#include <tuple>

#include <fmt/format.h>

#include "base/log.h"
#include "base/seahash.h"

TESSARIN_LOGGER("tessarin::acl::rule")

namespace tessarin::acl {
namespace {

namespace ip = boost::asio::ip;

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// A decimal u16 with an optional leading "+", nothing else.
Result<uint16_t> parse_u16(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return make_error("cannot parse integer from empty string");
  uint32_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return make_error("invalid digit found in string");
    value = value * 10 + uint32_t(c - '0');
    if (value > 0xffff) return make_error("number too large to fit in target type");
  }
  return static_cast<uint16_t>(value);
}

std::array<uint8_t, 16> bytes_of(const ip::address& a) {
  std::array<uint8_t, 16> out{};
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), out.begin());
  } else {
    out = a.to_v6().to_bytes();
  }
  return out;
}

// Whether the first `prefix` bits of a and b agree.
bool same_prefix(const std::array<uint8_t, 16>& a, const std::array<uint8_t, 16>& b, unsigned prefix) {
  const unsigned whole = prefix / 8;
  if (!std::equal(a.begin(), a.begin() + whole, b.begin())) return false;
  const unsigned rest = prefix % 8;
  if (rest == 0) return true;
  const uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return ((a[whole] ^ b[whole]) & mask) == 0;
}

template <class T, class Parse>
std::vector<T> parse_all(const std::vector<std::string>& entries, Parse parse, const pb::acl::Rule& rule,
                         std::string_view field, bool& unmatchable) {
  std::vector<T> out;
  size_t given = 0;
  for (const auto& e : entries) {
    if (trim(e).empty()) continue;  // a blank entry says nothing
    ++given;
    if (auto v = parse(e)) out.push_back(*v);
  }
  if (given > 0 && out.empty()) {
    unmatchable = true;
    logger().warn("ACL rule `{}`: no entry of {} parses; the rule matches nothing", rule.name, field);
  }
  return out;
}

// TCP and UDP always carry ports: when they could not be read (a later
// fragment, a header cut off) the condition cannot hold. Other protocols
// have none and skip it.
bool port_ok(const std::vector<PortRange>& ranges, const std::optional<uint16_t>& port, Protocol protocol) {
  if (ranges.empty()) return true;
  if (!port) return protocol != Protocol::Tcp && protocol != Protocol::Udp;
  return std::any_of(ranges.begin(), ranges.end(), [&](const PortRange& r) { return r.contains(*port); });
}

bool net_ok(const std::vector<IpNet>& nets, const ip::address& addr) {
  if (nets.empty()) return true;
  return std::any_of(nets.begin(), nets.end(), [&](const IpNet& n) { return n.contains(addr); });
}

bool group_ok(const std::unordered_set<std::string>& wanted, const GroupList& have) {
  if (wanted.empty()) return true;
  if (!have) return false;
  return std::any_of(have->begin(), have->end(), [&](const std::string& g) { return wanted.contains(g); });
}

}  // namespace

bool IpNet::contains(const ip::address& addr) const {
  if (addr.is_v4() != network.is_v4()) return false;
  return same_prefix(bytes_of(addr), bytes_of(network), prefix);
}

std::optional<IpNet> parse_ip_net(std::string_view text) {
  const size_t slash = text.find('/');
  const std::string addr_text(text.substr(0, slash));
  if (addr_text.find('%') != std::string::npos) return std::nullopt;  // no scope ids
  boost::system::error_code ec;
  const ip::address addr = ip::make_address(addr_text, ec);
  if (ec) return std::nullopt;
  const unsigned width = addr.is_v4() ? 32 : 128;
  unsigned prefix = width;
  if (slash != std::string_view::npos) {
    const std::string_view p = text.substr(slash + 1);
    if (p.empty() || p.size() > 3 || !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    prefix = 0;
    for (char c : p) prefix = prefix * 10 + unsigned(c - '0');
    if (prefix > width) return std::nullopt;
  }
  // No bits beyond the prefix: 10.0.0.1/24 is a typo, not a network.
  const auto bytes = bytes_of(addr);
  for (unsigned bit = prefix; bit < width; ++bit)
    if (bytes[bit / 8] & (0x80 >> (bit % 8))) return std::nullopt;
  return IpNet{addr, static_cast<uint8_t>(prefix)};
}

std::optional<PortRange> parse_port_range(std::string_view text) {
  const size_t dash = text.find('-');
  if (dash == std::string_view::npos) {
    auto p = parse_u16(trim(text));
    if (!p) return std::nullopt;
    return PortRange{*p, *p};
  }
  auto lo = parse_u16(trim(text.substr(0, dash)));
  auto hi = parse_u16(trim(text.substr(dash + 1)));
  if (!lo || !hi) return std::nullopt;
  return PortRange{*lo, *hi};
}

Result<std::vector<std::string>> parse_port_list(std::span<const std::string> entries) {
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (const std::string& e : entries) {
    if (e.find('-') == std::string::npos) {
      auto p = parse_u16(e);
      if (!p) return std::unexpected(std::move(p.error()).context("Invalid port number: " + e));
      out.push_back(std::to_string(*p));
      continue;
    }
    const size_t dash = e.find('-');
    if (e.find('-', dash + 1) != std::string::npos) return make_error("Invalid port range format: " + e);
    auto lo = parse_u16(std::string_view(e).substr(0, dash));
    if (!lo) return make_error("Invalid start port in range: " + e);
    auto hi = parse_u16(std::string_view(e).substr(dash + 1));
    if (!hi) return make_error("Invalid end port in range: " + e);
    if (*lo > *hi) return make_error("Start port must be <= end port in range: " + e);
    out.push_back(e);
  }
  return out;
}

pb::acl::RuleStats RuleCounters::report() const {
  pb::acl::RuleStats out;
  out.rule = rule;
  out.stat = pb::acl::StatItem{.packet_count = packets.load(std::memory_order_relaxed),
                               .byte_count = bytes.load(std::memory_order_relaxed)};
  return out;
}

Action action_from(int32_t value) {
  return value >= 0 && value <= 2 ? static_cast<Action>(value) : Action::Noop;
}

Protocol protocol_from(int32_t value) {
  return value >= 0 && value <= 5 ? static_cast<Protocol>(value) : Protocol::Unspecified;
}

ChainType chain_type_from(int32_t value) {
  return value >= 0 && value <= 3 ? static_cast<ChainType>(value) : ChainType::UnspecifiedChain;
}

ProcessedRule process_rule(const pb::acl::Rule& rule) {
  ProcessedRule out;
  bool unmatchable = false;
  out.source_cidrs = parse_all<IpNet>(rule.source_ips, parse_ip_net, rule, "source_ips", unmatchable);
  out.destination_cidrs = parse_all<IpNet>(rule.destination_ips, parse_ip_net, rule, "destination_ips", unmatchable);
  out.source_port_ranges = parse_all<PortRange>(rule.source_ports, parse_port_range, rule, "source_ports", unmatchable);
  out.destination_port_ranges = parse_all<PortRange>(rule.ports, parse_port_range, rule, "ports", unmatchable);
  out.unmatchable = unmatchable;
  out.source_groups = {rule.source_groups.begin(), rule.source_groups.end()};
  out.destination_groups = {rule.destination_groups.begin(), rule.destination_groups.end()};
  out.rule_stats = std::make_shared<RuleCounters>();
  out.rule_stats->rule = rule;
  out.action = action_from(rule.action);
  out.protocol = protocol_from(rule.protocol);
  out.priority = rule.priority;
  out.rate_limit = rule.rate_limit;
  out.burst_limit = rule.burst_limit;
  out.stateful = rule.stateful;
  out.identity = seahash(rule.encode_to_vec());
  return out;
}

namespace {

// Why one list entry cannot be taken; none when it parses.
std::optional<std::string> net_entry_fault(std::string_view entry) {
  if (parse_ip_net(entry)) return std::nullopt;
  // A CIDR with host bits set names no network; the entry most likely meant
  // the network around the address.
  const size_t slash = entry.find('/');
  if (slash != std::string_view::npos) {
    boost::system::error_code ec;
    const auto addr = ip::make_address(std::string(entry.substr(0, slash)), ec);
    const auto plen = parse_u16(entry.substr(slash + 1));
    const unsigned width = addr.is_v4() ? 32 : 128;
    if (!ec && plen && *plen <= width) {
      auto bytes = bytes_of(addr);
      for (unsigned bit = *plen; bit < width; ++bit) bytes[bit / 8] &= uint8_t(~(0x80 >> (bit % 8)));
      const ip::address net =
          addr.is_v4() ? ip::address(ip::address_v4(ip::address_v4::bytes_type{bytes[0], bytes[1], bytes[2], bytes[3]}))
                       : ip::address(ip::address_v6(bytes));
      return fmt::format("host bits are set beyond the prefix (the network is {}/{})", net.to_string(), *plen);
    }
  }
  return std::string("not an IP address or network");
}

std::optional<std::string> port_entry_fault(std::string_view entry) {
  const auto range = parse_port_range(entry);
  if (!range) return std::string("not a port or port range");
  if (range->low > range->high) return std::string("the range starts above its end");
  return std::nullopt;
}

}  // namespace

Result<void> check_rules(const pb::acl::Acl& acl) {
  if (!acl.acl_v1) return {};
  using Fault = std::optional<std::string> (*)(std::string_view);
  for (const pb::acl::Chain& chain : acl.acl_v1->chains) {
    for (const pb::acl::Rule& rule : chain.rules) {
      const std::tuple<std::string_view, const std::vector<std::string>*, Fault> lists[] = {
          {"source_ips", &rule.source_ips, net_entry_fault},
          {"destination_ips", &rule.destination_ips, net_entry_fault},
          {"ports", &rule.ports, port_entry_fault},
          {"source_ports", &rule.source_ports, port_entry_fault},
      };
      for (const auto& [field, entries, fault_of] : lists) {
        for (const std::string& e : *entries) {
          if (trim(e).empty()) continue;  // a blank entry says nothing
          if (auto why = fault_of(e)) {
            return make_error(fmt::format("ACL rule `{}` of chain `{}`: {} entry \"{}\" is refused: {}", rule.name,
                                          chain.name, field, e, *why));
          }
        }
      }
    }
  }
  return {};
}

bool rule_matches(const ProcessedRule& rule, const AclPacketInfo& info) {
  if (rule.unmatchable) return false;
  if (rule.protocol != Protocol::Any && rule.protocol != info.protocol) return false;
  return net_ok(rule.source_cidrs, info.src_ip) && net_ok(rule.destination_cidrs, info.dst_ip) &&
         port_ok(rule.source_port_ranges, info.src_port, info.protocol) &&
         port_ok(rule.destination_port_ranges, info.dst_port, info.protocol) &&
         group_ok(rule.source_groups, info.src_groups) && group_ok(rule.destination_groups, info.dst_groups);
}

}  // namespace tessarin::acl
