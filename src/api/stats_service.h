// The statistics service: the node's counters as a sorted list and as
// Prometheus text.
#pragma once

#include <memory>
#include <vector>

#include "api/node_link.h"
#include "node/stats_manager.h"
#include "pb/api_instance.pb.h"

namespace tessarin::node {
class GlobalCtx;
}

namespace tessarin::api {

namespace pbi = pb::api::instance;

// Stably sorted by metric name, then by the label text (each label as
// key=value in the counter's own order, joined by ","), both byte-wise.
void sort_counters(std::vector<node::CounterSnapshot>& counters);
// The text exposition of sorted counters: one "# TYPE <name> counter" line
// per name, groups separated by a blank line, label values escaped.
std::string prometheus_text(const std::vector<node::CounterSnapshot>& sorted);

class StatsApiService {
 public:
  using Descriptor = pbi::StatsApi;

  StatsApiService(NodeLink link, std::weak_ptr<node::GlobalCtx> ctx) : link_(std::move(link)), ctx_(std::move(ctx)) {}

  Call<pbi::GetStatsResponse> get_stats(BaseController ctrl, pbi::GetStatsRequest req);
  Call<pbi::GetPrometheusStatsResponse> get_prometheus_stats(BaseController ctrl, pbi::GetPrometheusStatsRequest req);

 private:
  NodeLink link_;
  std::weak_ptr<node::GlobalCtx> ctx_;
};

}  // namespace tessarin::api
