// The hub's drops by reason (HubDrop, packet_router.h), also kept in the
// node's statistics as "traffic_packets_dropped" {network_name, reason},
// where the management API and `tessarin-node` read them.
#pragma once

#include <cstdint>
#include <string>

#include <optional>

#include "base/error.h"
#include "base/reason_counters.h"
#include "node/stats_manager.h"
#include "peers/core/core_error.h"
#include "peers/machines/packet_router.h"

namespace tessarin::peers {

// The relay map's failure to take a packet, as the drivers carry it
// (hub_send.cpp, foreign_network_loop.cpp): what tells a drop's reason
// stays readable by send_drop().
CoreError relay_send_error(const Error& e);
// A packet dropped because the queue behind a relay handshake was full.
const CoreError& handshake_queue_full();
// Why a send that was tried dropped its packet (a full queue, no next hop
// or no connection to it); none for any other failure.
std::optional<HubDrop> send_drop(const CoreError& e);

class HubDrops {
 public:
  void bind(node::StatsManager& stats, const std::string& network_name);
  void add(HubDrop r) { counts_.add(r); }
  // Counts a failed send when it dropped the packet (send_drop).
  void add_failed(const CoreError& e, size_t packets = 1) {
    if (const auto why = send_drop(e)) {
      for (size_t i = 0; i < packets; ++i) counts_.add(*why);
    }
  }
  uint64_t get(HubDrop r) const { return counts_.get(r); }
  uint64_t total() const { return counts_.total(); }

 private:
  ReasonCounters<HubDrop, kHubDropCount> counts_;
};

}  // namespace tessarin::peers
