// Counters of peer RPC calls in the node's statistics registry: how many
// requests and answers went each way, how many failed and how long they took.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "node/stats_manager.h"
#include "rpc/packet.h"

namespace tessarin::rpc {

inline constexpr std::string_view kClientTxMetric = "peer_rpc_client_tx";
inline constexpr std::string_view kClientRxMetric = "peer_rpc_client_rx";
inline constexpr std::string_view kServerRxMetric = "peer_rpc_server_rx";
inline constexpr std::string_view kServerTxMetric = "peer_rpc_server_tx";
inline constexpr std::string_view kErrorsMetric = "peer_rpc_errors";
inline constexpr std::string_view kDurationMetric = "peer_rpc_duration_ms";

// The labels every RPC counter carries; peer ids in decimal.
node::LabelSet rpc_base_labels(std::string_view network_name, std::uint32_t src_peer_id,
                                 std::uint32_t dst_peer_id, std::string_view service_name,
                                 std::string_view method_name);

// Adds 1 to `metric` and the whole milliseconds of `elapsed` to the duration
// counter, both under `labels`.
void count_finished_call(node::StatsManager& stats, std::string_view metric, const node::LabelSet& labels,
                         std::chrono::nanoseconds elapsed);

// The receive loops' drops in the statistics as "traffic_packets_dropped"
// {reason "rpc_<reason>"}, a client's and a server's together. Called before
// the first piece; none without statistics.
void report_rpc_drops(RpcDropCounters& drops, node::StatsManager* stats);

}  // namespace tessarin::rpc
