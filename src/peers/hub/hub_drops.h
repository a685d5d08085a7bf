// The hub's drops by reason (HubDrop, packet_router.h), also kept in the
// node's statistics as "traffic_packets_dropped" {network_name, reason},
// where the management API and `tessarin-node` read them.
#pragma once

#include <cstdint>
#include <string>

#include "base/reason_counters.h"
#include "node/stats_manager.h"
#include "peers/machines/packet_router.h"

namespace tessarin::peers {

class HubDrops {
 public:
  void bind(node::StatsManager& stats, const std::string& network_name);
  void add(HubDrop r) { counts_.add(r); }
  uint64_t get(HubDrop r) const { return counts_.get(r); }
  uint64_t total() const { return counts_.total(); }

 private:
  ReasonCounters<HubDrop, kHubDropCount> counts_;
};

}  // namespace tessarin::peers
