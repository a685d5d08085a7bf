#include "rpc/metrics.h"

#include "node/drop_stats.h"

namespace tessarin::rpc {

node::LabelSet rpc_base_labels(std::string_view network_name, std::uint32_t src_peer_id,
                                 std::uint32_t dst_peer_id, std::string_view service_name,
                                 std::string_view method_name) {
  return {{"network_name", std::string(network_name)},
          {"src_peer_id", std::to_string(src_peer_id)},
          {"dst_peer_id", std::to_string(dst_peer_id)},
          {"service_name", std::string(service_name)},
          {"method_name", std::string(method_name)}};
}

void count_finished_call(node::StatsManager& stats, std::string_view metric, const node::LabelSet& labels,
                         std::chrono::nanoseconds elapsed) {
  stats.get_counter(std::string(metric), labels).add();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  stats.get_counter(std::string(kDurationMetric), labels).add(ms > 0 ? static_cast<std::uint64_t>(ms) : 0);
}

void report_rpc_drops(RpcDropCounters& drops, node::StatsManager* stats) {
  node::report_drops(drops, stats, {.prefix = "rpc_"}, to_string);
}

}  // namespace tessarin::rpc
