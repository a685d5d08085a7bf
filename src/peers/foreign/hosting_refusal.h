// Why this node refused to host a peer of another network, or dropped a
// hosted network. Counted by reason and shown in the running information;
// strangers cause them, so each costs an increment, not a log line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/reason_counters.h"
#include "node/stats_manager.h"

namespace tessarin::peers {

enum class HostingRefusal : uint8_t {
  NotWhitelisted,      // the network misses the relay whitelist
  NotEstablished,      // no network of that name for a peer without a digest
  Networks,            // the hosted-network cap, and no network without members to give way
  NetworksPerAddress,  // networks created from one address
  NetworksPerPrefix,   // networks created from one IPv6 /64
  Peers,               // the hosted-peer cap
  PeersPerNetwork,
  PeersPerSource,      // hosted peers from one address (IPv6: one /64)
  NetworkMemory,       // what one network is charged
  ConnsPerPeer,
  Identity,            // identity, credential or peer id do not match
  Evicted,             // a network without members dropped to make room
  NetworkShare,        // networks of one source over its fair share
  PeerShare,           // peers of one source over its fair share
  Other,
};
inline constexpr size_t kHostingRefusalCount = 15;
using HostingRefusals = ReasonCounters<HostingRefusal, kHostingRefusalCount>;

// Texts of the running information's refusal map.
std::string_view to_string(HostingRefusal reason);

// In the statistics as "foreign_network_refusals" {reason}; before counting.
void report_hosting_refusals(HostingRefusals& refusals, node::StatsManager* stats);

}  // namespace tessarin::peers
