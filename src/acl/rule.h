// One configured rule as the matcher uses it: networks and port ranges
// parsed, groups as sets, enumerations mapped into range; and the test of
// one packet against it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "acl/packet_info.h"
#include "base/error.h"
#include "pb/acl.pb.h"

namespace tessarin::acl {

// An IPv4 or IPv6 network; the address has no bits beyond the prefix.
struct IpNet {
  boost::asio::ip::address network;
  uint8_t prefix = 0;
  bool contains(const boost::asio::ip::address& ip) const;
};

// "10.0.0.0/24", "fd00::/8", or a bare address (a single host). None when it
// does not parse, the prefix exceeds the address width, or host bits are set.
std::optional<IpNet> parse_ip_net(std::string_view text);

// Inclusive; a low above the high matches no port.
struct PortRange {
  uint16_t low = 0;
  uint16_t high = 0;
  bool contains(uint16_t port) const { return low <= port && port <= high; }
};

// "80", " 80 ", "1000-2000" (white space around each number is allowed, and
// a leading "+"). None when it does not parse.
std::optional<PortRange> parse_port_range(std::string_view text);

// The whitelist configuration's check of its port lists: each entry
// normalised ("+80" gives "80"; a range is kept as written), or the first
// bad entry's error.
Result<std::vector<std::string>> parse_port_list(std::span<const std::string> entries);

// Live counters of one rule (or of the default actions), shared by every
// packet task and by the report.
struct RuleCounters {
  std::optional<pb::acl::Rule> rule;  // absent for the default actions
  std::atomic<uint64_t> packets{0};
  std::atomic<uint64_t> bytes{0};

  void add(uint32_t size) {
    packets.fetch_add(1, std::memory_order_relaxed);
    bytes.fetch_add(size, std::memory_order_relaxed);
  }
  pb::acl::RuleStats report() const;
};

struct ProcessedRule {
  std::vector<IpNet> source_cidrs;
  std::vector<IpNet> destination_cidrs;
  std::vector<PortRange> source_port_ranges;
  std::vector<PortRange> destination_port_ranges;
  std::unordered_set<std::string> source_groups;
  std::unordered_set<std::string> destination_groups;
  std::shared_ptr<RuleCounters> rule_stats;
  Action action = Action::Noop;
  Protocol protocol = Protocol::Unspecified;
  uint32_t priority = 0;
  uint32_t rate_limit = 0;
  uint32_t burst_limit = 0;
  bool stateful = false;
  // Set when a list was configured with entries but none of them parsed:
  // such a rule matches nothing rather than everything.
  bool unmatchable = false;
  // Fingerprint of the configured rule: with the chain type, priority, rate
  // and burst it names the rule's rate-limit bucket, which survives a
  // reload only while the rule stays as it was.
  uint64_t identity = 0;
};

// Out-of-range enumeration values: an action becomes Noop, a protocol
// Unspecified, a chain type UnspecifiedChain.
Action action_from(int32_t value);
Protocol protocol_from(int32_t value);
ChainType chain_type_from(int32_t value);

// Entries that do not parse are left out; a list whose every entry fails
// makes the rule unmatchable (and logs a warning).
ProcessedRule process_rule(const pb::acl::Rule& rule);

// The configuration's check of every rule, enabled or not: each non-blank
// entry of source_ips, destination_ips, ports and source_ports must be one
// the matcher takes (a network without host bits beyond its prefix, a port
// or a range whose start is not above its end). Otherwise a rule would
// match less than it names, and a Drop rule would let that through. The
// error names the rule, its chain, the list and the entry.
Result<void> check_rules(const pb::acl::Acl& acl);

// Protocol, networks, ports and groups; an empty condition holds for every
// packet. A packet of a protocol without ports skips the port conditions; a
// TCP or UDP packet whose ports could not be read fails them.
bool rule_matches(const ProcessedRule& rule, const AclPacketInfo& info);

}  // namespace tessarin::acl
