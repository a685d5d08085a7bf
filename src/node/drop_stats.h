// The one way a family of reason counters reaches the statistics, and
// through them the running information: reason r counts in
// `metric` {labels..., reason: prefix + name(r)}, a counter made when r
// first counts, so only reasons seen show up.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/reason_counters.h"
#include "node/stats_manager.h"

namespace tessarin::node {

struct DropFamily {
  std::string metric = "traffic_packets_dropped";
  LabelSet labels{};  // besides "reason"
  // Before each reason's name, where one metric holds several families.
  std::string prefix{};
};

// The reason names of a family; a reason whose name is empty is not reported.
template <class Counters>
using ReasonName = std::type_identity_t<std::string_view (*)(typename Counters::reason_type)>;

// The shared sink of `family` in `stats`; none without statistics.
template <class Counters>
std::shared_ptr<ReasonSink> drop_sink(StatsManager* stats, DropFamily family, ReasonName<Counters> name) {
  if (!stats) return nullptr;
  std::vector<std::string> reasons;
  reasons.reserve(Counters::kCount);
  for (size_t i = 0; i < Counters::kCount; ++i) {
    const std::string_view n = name(typename Counters::reason_type(i));
    reasons.push_back(n.empty() ? std::string() : family.prefix + std::string(n));
  }
  return stats->reason_sink(std::move(family.metric), std::move(family.labels), std::move(reasons));
}

// Reports every later count of `counters` in `stats` as well.
template <class Counters>
void report_drops(Counters& counters, StatsManager* stats, DropFamily family, ReasonName<Counters> name) {
  counters.report_to(drop_sink<Counters>(stats, std::move(family), name));
}

}  // namespace tessarin::node
