// The host firewall around the virtual adapter. Where the host's own filter
// chains would drop or reject what the virtual network sends, the node puts
// an accept rule for its adapter first in each of them (in and out, IPv4 and
// IPv6), marked with a comment, and takes exactly those rules out again.
// Where the host's kernel forwards between the adapter and its other
// interfaces (subnets and exit traffic forwarded by the system), the
// forward chains get two such rules, one per direction.
//
// On Linux the chains are nftables base chains of type filter on the input,
// output and forward hooks, in the ip, ip6 and inet families (iptables-nft
// keeps its chains there too). Commands go to nft as JSON, so no name taken from the
// host's rule set or given for the adapter is ever parsed as syntax.
// Thread-safety: the implementations keep no state; any thread may call.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace tessarin::platform {

// Which of the host's chains the adapter's traffic passes.
struct FirewallScope {
  bool forward = false;  // the kernel forwards between the adapter and other interfaces
};

class Firewall {
 public:
  virtual ~Firewall() = default;
  // Admits all traffic on the adapter in every host chain of `scope` that
  // filters it; rules left by an earlier run for the same name are
  // replaced. The number of chains that got a rule (0 when the host filters
  // nothing).
  virtual Result<size_t> admit(const std::string& interface_name, FirewallScope scope) = 0;
  // Removes the adapter's rules; none left is no error.
  virtual Result<void> remove(const std::string& interface_name) = 0;
};

// A chain or rule of the host's rule set, as nft names it.
struct NftChainRef {
  std::string family;  // "ip", "ip6" or "inet"
  std::string table;
  std::string chain;
  std::string hook;    // "input", "output" or "forward" for chains; empty for rules
  uint64_t handle = 0; // rules only
  bool operator==(const NftChainRef&) const = default;
};

struct NftRuleSetView {
  std::vector<NftChainRef> filter_chains;  // base chains the adapter's traffic passes
  std::vector<NftChainRef> own_rules;      // rules this node added for the adapter
};

// The comment that marks the adapter's rules.
std::string firewall_rule_comment(const std::string& interface_name);

// Reads `nft -j list ruleset` output; fails on anything that is not such a
// listing.
Result<NftRuleSetView> parse_nft_ruleset(const std::string& json, const std::string& interface_name);

// The chains of `view` that `scope` covers.
std::vector<NftChainRef> chains_in_scope(const NftRuleSetView& view, FirewallScope scope);

// The JSON batch that deletes the adapter's old rules and inserts a fresh
// accept rule at the top of each filter chain in `scope` (iifname on input,
// oifname on output, both on forward); fails for a name that is not a plain
// interface name.
Result<std::string> firewall_admit_batch(const std::string& interface_name, const NftRuleSetView& view,
                                         FirewallScope scope = {});
// The JSON batch that deletes the adapter's rules.
std::string firewall_remove_batch(const NftRuleSetView& view);

// The firewall of this operating system (nftables through the nft program).
std::unique_ptr<Firewall> make_firewall();

}  // namespace tessarin::platform
