#include "acl/stat_key.h"

#include <array>

namespace tessarin::acl {

namespace {
constexpr std::array<std::string_view, kAclStatKeyCount> kNames = {
    "CacheHits",           "CacheSize",              "CacheMaxSize",           "RuleMatches",
    "DefaultAllows",       "DefaultDrops",           "PacketsTotal",           "PacketsAllowed",
    "PacketsDropped",      "PacketsNoop",            "InboundPacketsTotal",    "InboundPacketsAllowed",
    "InboundPacketsDropped", "InboundPacketsNoop",   "OutboundPacketsTotal",   "OutboundPacketsAllowed",
    "OutboundPacketsDropped", "OutboundPacketsNoop", "ForwardPacketsTotal",    "ForwardPacketsAllowed",
    "ForwardPacketsDropped", "ForwardPacketsNoop",   "UnknownPacketsTotal",    "UnknownPacketsAllowed",
    "UnknownPacketsDropped", "UnknownPacketsNoop",
};
}  // namespace

std::string_view to_string(AclStatKey key) { return kNames[static_cast<size_t>(key)]; }

std::map<std::string, uint64_t> stat_report(const AclStatCounters& counters) {
  std::map<std::string, uint64_t> out;
  for (size_t i = 0; i < kAclStatKeyCount; ++i) {
    const auto key = static_cast<AclStatKey>(i);
    if (const uint64_t n = counters.get(key)) out.emplace(std::string(to_string(key)), n);
  }
  return out;
}

AclStatKey chain_total_key(pb::acl::ChainType chain) {
  switch (chain) {
    case pb::acl::ChainType::Inbound:
      return AclStatKey::InboundPacketsTotal;
    case pb::acl::ChainType::Outbound:
      return AclStatKey::OutboundPacketsTotal;
    case pb::acl::ChainType::Forward:
      return AclStatKey::ForwardPacketsTotal;
    default:
      return AclStatKey::UnknownPacketsTotal;
  }
}

}  // namespace tessarin::acl
