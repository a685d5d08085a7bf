// Why a proxy dropped a packet or refused a flow on its own account; counted
// per proxy, never logged per packet above trace.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/reason_counters.h"
#include "gateway/admission.h"
#include "node/stats_manager.h"

namespace tessarin::gateway {

enum class GatewayDrop : uint8_t {
  ForeignSource,    // the source address does not belong to the sending peer
  Refused,          // the admission check refused the destination
  OverCap,          // the peer or the proxy holds as many flows as allowed
  OtherPeerFlow,    // a segment or datagram for a flow another peer owns
  Fragment,         // a fragment refused by reassembly, or one still waiting
  Malformed,        // too short for its protocol, or a super-packet that does not hold
  UnsolicitedReply, // a reply from an address the client never sent to
  SendFailed,       // the socket toward the destination refused the datagram
  QueueFull,        // the queue toward the user-space stack was full
  NoFlow,           // the user-space stack sent toward a client without a flow
};
inline constexpr size_t kGatewayDropCount = 10;
std::string_view to_string(GatewayDrop d);

class GatewayDrops {
 public:
  void add(GatewayDrop d) { counts_.add(d); }
  void refused(Refusal r) {
    counts_.add(GatewayDrop::Refused);
    refusals_.add(r);
  }
  uint64_t get(GatewayDrop d) const { return counts_.get(d); }
  uint64_t get(Refusal r) const { return refusals_.get(r); }

  // A proxy's drops in the statistics: "traffic_packets_dropped"
  // {network_name, transport ("udp", "icmp", "tcp"), reason "proxy_<reason>"},
  // a refusal by its cause. Called before the proxy counts.
  void report_packets(node::StatsManager* stats, const std::string& transport, const std::string& network);
  // A destination side's refused streams: "proxy_streams_refused"
  // {network_name, transport ("kcp", "quic"), reason}. Called before it counts.
  void report_streams(node::StatsManager* stats, const std::string& transport, const std::string& network);

 private:
  ReasonCounters<GatewayDrop, kGatewayDropCount> counts_;
  ReasonCounters<Refusal, kRefusalCount> refusals_;
};

}  // namespace tessarin::gateway
