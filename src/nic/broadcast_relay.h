// The UDP broadcast relay: the host's outbound UDP broadcasts and multicasts
// on its physical interfaces, rewritten as sent by this node on the virtual
// network, go into the mesh. The relay never injects packets into the host.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/clock.h"
#include "nic/broadcast_packet.h"
#include "nic/mesh_port.h"
#include "node/stats_manager.h"
#include "platform/broadcast_capture.h"

namespace tessarin::nic {

struct RelayCounters {
  node::Counter captured, ignored, forwarded, forward_failed;
};
// The four counters, labelled with the network name.
RelayCounters make_relay_counters(node::StatsManager& stats, const std::string& network_name);

// Receive errors back off from 100 ms, doubling up to 5 s; after 8 failures
// in a row the relay stops instead of spinning on a broken socket.
inline constexpr auto kCaptureRetryFirst = std::chrono::milliseconds(100);
inline constexpr auto kCaptureRetryMax = std::chrono::seconds(5);
inline constexpr int kCaptureMaxFailures = 8;

struct RelayParams {
  std::vector<PhysicalInterface> physical;
  Ipv4Inet virtual_ipv4;
};

// Runs until aborted, or until the capture has failed too often.
boost::asio::awaitable<void> run_broadcast_relay(platform::BroadcastCapture& capture, RelayParams params,
                                                 MeshPort& mesh, async::Clock& clock, RelayCounters counters);

}  // namespace tessarin::nic
