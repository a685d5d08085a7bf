// The node-wide ACL counters: their names, and the table the processors of
// one filter share across reloads.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/reason_counters.h"
#include "pb/acl.pb.h"

namespace tessarin::acl {

enum class AclStatKey : uint8_t {
  CacheHits,
  CacheSize,
  CacheMaxSize,
  RuleMatches,
  DefaultAllows,
  DefaultDrops,
  PacketsTotal,
  PacketsAllowed,
  PacketsDropped,
  PacketsNoop,
  InboundPacketsTotal,
  InboundPacketsAllowed,
  InboundPacketsDropped,
  InboundPacketsNoop,
  OutboundPacketsTotal,
  OutboundPacketsAllowed,
  OutboundPacketsDropped,
  OutboundPacketsNoop,
  ForwardPacketsTotal,
  ForwardPacketsAllowed,
  ForwardPacketsDropped,
  ForwardPacketsNoop,
  UnknownPacketsTotal,
  UnknownPacketsAllowed,
  UnknownPacketsDropped,
  UnknownPacketsNoop,
};
inline constexpr size_t kAclStatKeyCount = 26;

// The key's name as reports show it ("CacheHits", "InboundPacketsTotal").
std::string_view to_string(AclStatKey key);

// A counter that never counted reads 0 and is left out of reports.
using AclStatCounters = ReasonCounters<AclStatKey, kAclStatKeyCount>;

// Every counter above 0, by name.
std::map<std::string, uint64_t> stat_report(const AclStatCounters& counters);

// The Total counter of a chain type ("UnknownPacketsTotal" for anything but
// Inbound, Outbound and Forward); Allowed, Dropped and Noop follow it.
AclStatKey chain_total_key(pb::acl::ChainType chain);

}  // namespace tessarin::acl
