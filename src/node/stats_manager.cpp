#include "node/stats_manager.h"

#include <algorithm>
#include <functional>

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

StatsManager::StatsManager(std::shared_ptr<async::Clock> clock)
    : clock_(std::move(clock)), table_(std::make_shared<Table>()) {}

Counter StatsManager::get_counter(std::string name, LabelSet labels) {
  std::sort(labels.begin(), labels.end());
  MetricKey key{std::move(name), std::move(labels)};
  auto rec = table_->get_or_insert(key, [&] {
    auto r = std::make_shared<CounterRecord>();
    r->last_update_ns = to_ns(clock_->now());
    return r;
  });
  return Counter(std::move(rec));
}

std::vector<CounterSnapshot> StatsManager::snapshot() const {
  std::vector<CounterSnapshot> out;
  table_->for_each([&](const MetricKey& k, const std::shared_ptr<CounterRecord>& r) {
    out.push_back({k, r->value.load(std::memory_order_relaxed)});
  });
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
