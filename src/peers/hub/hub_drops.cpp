#include "peers/hub/hub_drops.h"

#include "node/drop_stats.h"

namespace tessarin::peers {

void HubDrops::bind(node::StatsManager& stats, const std::string& network_name) {
  node::report_drops(counts_, &stats, {.labels = {{"network_name", network_name}}}, to_string);
}

}  // namespace tessarin::peers
