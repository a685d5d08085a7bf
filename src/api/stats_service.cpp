#include "api/stats_service.h"

#include <algorithm>
#include <tuple>

#include <fmt/format.h>

#include "api/texts.h"
#include "node/global_ctx.h"

namespace tessarin::api {
namespace {

std::string label_text(const node::LabelSet& labels) {
  std::string out;
  for (const auto& [k, v] : labels) {
    if (!out.empty()) out += ',';
    out += k;
    out += '=';
    out += v;
  }
  return out;
}

void append_escaped(std::string& out, std::string_view value) {
  for (char c : value) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
}

RpcResult<std::shared_ptr<node::GlobalCtx>> lock(const std::weak_ptr<node::GlobalCtx>& ctx) {
  if (auto c = ctx.lock()) return c;
  return execution_error(kGlobalCtxGone);
}

std::vector<node::CounterSnapshot> sorted_snapshot(const node::GlobalCtx& ctx) {
  std::vector<node::CounterSnapshot> counters;
  if (auto stats = ctx.get_stats_manager()) counters = stats->snapshot();
  sort_counters(counters);
  return counters;
}

}  // namespace

void sort_counters(std::vector<node::CounterSnapshot>& counters) {
  struct Keyed {
    std::string labels;
    size_t walk;  // equal keys keep the walk's order
    node::CounterSnapshot counter;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(counters.size());
  for (size_t i = 0; i < counters.size(); ++i) {
    keyed.push_back({label_text(counters[i].key.labels), i, std::move(counters[i])});
  }
  std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    return std::tie(a.counter.key.name, a.labels, a.walk) < std::tie(b.counter.key.name, b.labels, b.walk);
  });
  counters.clear();
  for (auto& k : keyed) counters.push_back(std::move(k.counter));
}

std::string prometheus_text(const std::vector<node::CounterSnapshot>& sorted) {
  std::string out;
  std::string current;
  for (const auto& c : sorted) {
    const std::string& name = c.key.name;
    if (name != current) {
      if (!current.empty()) out += '\n';
      out += fmt::format("# TYPE {} counter\n", name);
      current = name;
    }
    out += name;
    if (!c.key.labels.empty()) {
      out += '{';
      bool first = true;
      for (const auto& [k, v] : c.key.labels) {
        if (!first) out += ',';
        first = false;
        out += k;
        out += "=\"";
        append_escaped(out, v);
        out += '"';
      }
      out += '}';
    }
    out += fmt::format(" {}\n", c.value);
  }
  return out;
}

Call<pbi::GetStatsResponse> StatsApiService::get_stats(BaseController ctrl, pbi::GetStatsRequest) {
  auto work = [](std::shared_ptr<node::GlobalCtx> ctx) -> Call<pbi::GetStatsResponse> {
    pbi::GetStatsResponse out;
    for (auto& c : sorted_snapshot(*ctx)) {
      pbi::MetricSnapshot m;
      m.name = std::move(c.key.name);
      m.value = c.value;
      for (auto& [k, v] : c.key.labels) m.labels.insert_or_assign(std::move(k), std::move(v));  // the later of a key twice
      out.metrics.push_back(std::move(m));
    }
    co_return out;
  };
  return run_locked<pbi::GetStatsResponse>(link_, std::move(ctrl), kGlobalCtxGone, [ctx = ctx_] { return lock(ctx); },
                                           work);
}

Call<pbi::GetPrometheusStatsResponse> StatsApiService::get_prometheus_stats(BaseController ctrl,
                                                                           pbi::GetPrometheusStatsRequest) {
  auto work = [](std::shared_ptr<node::GlobalCtx> ctx) -> Call<pbi::GetPrometheusStatsResponse> {
    co_return pbi::GetPrometheusStatsResponse{.prometheus_text = prometheus_text(sorted_snapshot(*ctx))};
  };
  return run_locked<pbi::GetPrometheusStatsResponse>(link_, std::move(ctrl), kGlobalCtxGone,
                                                     [ctx = ctx_] { return lock(ctx); }, work);
}

}  // namespace tessarin::api
