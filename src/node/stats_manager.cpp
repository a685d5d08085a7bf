#include "node/stats_manager.h"

#include <algorithm>
#include <functional>
#include <mutex>

#include "async/periodic.h"
#include "base/log.h"

TESSARIN_LOGGER("tessarin::node::stats_manager")

namespace tessarin::node {
namespace asio = boost::asio;

namespace {
int64_t to_ns(async::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
void mix(size_t& seed, size_t h) { seed ^= h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); }
}  // namespace

size_t MetricKeyHash::operator()(const MetricKey& k) const {
  std::hash<std::string> hs;
  size_t seed = hs(k.name);
  for (const auto& [n, v] : k.labels) {
    mix(seed, hs(n));
    mix(seed, hs(v));
  }
  return seed;
}

// Most updates find the flag set already and write nothing more.
void Counter::touch() {
  if (!rec_->touched.load(std::memory_order_relaxed)) rec_->touched.store(true, std::memory_order_relaxed);
}

void Counter::add(uint64_t n) {
  if (!rec_) return;
  // Saturates: a counter stuck at the top reads truer than one that wrapped.
  uint64_t cur = rec_->value.load(std::memory_order_relaxed);
  while (!rec_->value.compare_exchange_weak(cur, cur > UINT64_MAX - n ? UINT64_MAX : cur + n,
                                            std::memory_order_relaxed)) {
  }
  touch();
}

void Counter::set(uint64_t v) {
  if (!rec_) return;
  rec_->value.store(v, std::memory_order_relaxed);
  touch();
}

StatsManager::StatsManager(std::shared_ptr<async::Clock> clock, size_t max_counters)
    : clock_(std::move(clock)), table_(std::make_shared<Table>(max_counters)) {}

Counter StatsManager::get_counter(std::string name, LabelSet labels) {
  return counter_in(*table_, *clock_, std::move(name), std::move(labels));
}

Counter StatsManager::counter_in(Table& table, const TimeSource& clock, std::string name, LabelSet labels) {
  std::sort(labels.begin(), labels.end());
  MetricKey key{std::move(name), std::move(labels)};
  if (auto held = table.get(key)) return Counter(std::move(held));
  auto make = [&] {
    auto r = std::make_shared<CounterRecord>();
    r->last_update_ns = to_ns(clock.now());
    return r;
  };
  if (table.made.load(std::memory_order_relaxed) >= table.cap) {
    table.refused.fetch_add(1, std::memory_order_relaxed);
    return Counter(make());
  }
  return Counter(table.get_or_insert(key, [&] {
    table.made.fetch_add(1, std::memory_order_relaxed);
    return make();
  }));
}

class StatsManager::Sink final : public ReasonSink {
 public:
  Sink(std::weak_ptr<Table> table, std::shared_ptr<const TimeSource> clock, std::string metric, LabelSet labels,
       std::vector<std::string> reasons)
      : table_(std::move(table)),
        clock_(std::move(clock)),
        metric_(std::move(metric)),
        labels_(std::move(labels)),
        reasons_(std::move(reasons)),
        slots_(reasons_.size()) {}

  void add(size_t reason) noexcept override {
    if (reason >= slots_.size() || reasons_[reason].empty()) return;
    Slot& s = slots_[reason];
    // The counter is made on the first count, so a reason never seen adds
    // no row to the statistics.
    std::call_once(s.made, [&] {
      auto table = table_.lock();
      if (!table) return;
      LabelSet labels = labels_;
      labels.emplace_back("reason", reasons_[reason]);
      s.counter = counter_in(*table, *clock_, metric_, std::move(labels));
    });
    s.counter.add();
  }

 private:
  struct Slot {
    std::once_flag made;
    Counter counter;  // written once, under `made`
  };
  const std::weak_ptr<Table> table_;
  const std::shared_ptr<const TimeSource> clock_;
  const std::string metric_;
  const LabelSet labels_;
  const std::vector<std::string> reasons_;
  std::vector<Slot> slots_;
};

std::shared_ptr<ReasonSink> StatsManager::reason_sink(std::string metric, LabelSet labels,
                                                      std::vector<std::string> reasons) {
  std::string key = metric;
  for (const auto& [k, v] : labels) key += '\n' + k + '=' + v;
  key += '\n';
  for (const auto& r : reasons) key += r + ',';
  std::lock_guard lock(sinks_mu_);
  if (auto held = sinks_[key].lock()) return held;
  std::erase_if(sinks_, [](const auto& e) { return e.second.expired(); });
  auto sink = std::make_shared<Sink>(table_, clock_, std::move(metric), std::move(labels), std::move(reasons));
  sinks_[key] = sink;
  return sink;
}

std::vector<CounterSnapshot> StatsManager::snapshot() const {
  std::vector<CounterSnapshot> out;
  table_->for_each([&](const MetricKey& k, const std::shared_ptr<CounterRecord>& r) {
    out.push_back({k, r->value.load(std::memory_order_relaxed)});
  });
  if (const uint64_t refused = table_->refused.load(std::memory_order_relaxed)) {
    out.push_back({{"stats_counters_refused", {}}, refused});
  }
  std::lock_guard lock(sources_mu_);
  std::erase_if(sources_, [&](const std::weak_ptr<const CounterSource>& w) {
    auto source = w.lock();
    if (source) (*source)(out);
    return !source;
  });
  return out;
}

void StatsManager::add_source(std::weak_ptr<const CounterSource> source) {
  std::lock_guard lock(sources_mu_);
  sources_.push_back(std::move(source));
}

size_t StatsManager::cleanup_pass(Table& table, async::TimePoint now) {
  // Before the clock can look back that far, a pass only stamps.
  const bool can_look_back = now.time_since_epoch() >= kMaxIdle;
  const int64_t cutoff = can_look_back ? to_ns(now - kMaxIdle) : 0;
  size_t removed = table.remove_if([&](const MetricKey&, const std::shared_ptr<CounterRecord>& r) {
    if (r->touched.exchange(false, std::memory_order_relaxed))
      r->last_update_ns.store(to_ns(now), std::memory_order_relaxed);
    return can_look_back && r.use_count() == 1 && r->last_update_ns.load(std::memory_order_relaxed) <= cutoff;
  });
  table.shrink();
  table.made.store(table.size(), std::memory_order_relaxed);
  return removed;
}

void StatsManager::start(const asio::any_io_executor& ex) {
  if (tasks_) return;
  tasks_ = std::make_unique<async::TaskSet>(ex);
  async::spawn_periodic(
      *tasks_, clock_, kCleanupInterval,
      [weak = std::weak_ptr<Table>(table_), clock = clock_] {
        auto table = weak.lock();
        if (!table) return false;
        size_t removed = cleanup_pass(*table, clock->now());
        if (removed) logger().debug("removed {} idle counters", removed);
        return true;
      },
      "stats_cleanup");
}

void StatsManager::stop() {
  if (tasks_) tasks_->stop();
}

}  // namespace tessarin::node
