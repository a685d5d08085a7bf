// The statistics registry: counters keyed by metric name and labels, created
// on first use by the components that count, read by the management API.
// A cleanup task drops counters that nobody holds and nobody updated lately.
// The table holds at most a fixed number of counters, since peers name some
// of them (their ids are labels): a new one beyond it still counts, but is
// not listed, and the refusal is ("stats_counters_refused").
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "async/task_set.h"
#include "base/reason_counters.h"
#include "base/sharded_map.h"
#include "base/time_source.h"
#include "async/clock.h"

namespace tessarin::node {

// Name/value pairs; kept sorted by name so the order of the caller's list
// does not make a second counter.
using LabelSet = std::vector<std::pair<std::string, std::string>>;

struct MetricKey {
  std::string name;
  LabelSet labels;
  bool operator==(const MetricKey&) const = default;
};

struct MetricKeyHash {
  size_t operator()(const MetricKey& k) const;
};

struct CounterRecord {
  // Monotonic, since the clock's epoch: stamped by the cleanup pass that
  // finds `touched`, so updates on the data path never read the clock.
  std::atomic<int64_t> last_update_ns{0};
  std::atomic<uint64_t> value{0};
  std::atomic<bool> touched{false};  // updated since the last cleanup pass
};

// A share of one counter. Copies share the record; thread-safe.
class Counter {
 public:
  Counter() = default;
  void add(uint64_t n = 1);
  void set(uint64_t v);
  uint64_t get() const { return rec_ ? rec_->value.load(std::memory_order_relaxed) : 0; }
  bool valid() const { return rec_ != nullptr; }

 private:
  friend class StatsManager;
  explicit Counter(std::shared_ptr<CounterRecord> rec) : rec_(std::move(rec)) {}
  void touch();
  std::shared_ptr<CounterRecord> rec_;
};

struct CounterSnapshot {
  MetricKey key;
  uint64_t value = 0;
};

// Counters kept elsewhere (atomics of a lower layer), appended to every
// snapshot when it is taken.
using CounterSource = std::function<void(std::vector<CounterSnapshot>&)>;

class StatsManager {
 public:
  static constexpr size_t kDefaultMaxCounters = 65'536;
  struct Table : ShardedMap<MetricKey, CounterRecord, MetricKeyHash> {
    explicit Table(size_t max_counters = kDefaultMaxCounters) : cap(max_counters) {}
    const size_t cap;
    // Counters made since the last cleanup pass counted them all.
    std::atomic<size_t> made{0};
    std::atomic<uint64_t> refused{0};
  };
  static constexpr std::chrono::seconds kCleanupInterval{60};
  static constexpr std::chrono::seconds kMaxIdle{180};

  explicit StatsManager(std::shared_ptr<async::Clock> clock = async::system_clock(),
                        size_t max_counters = kDefaultMaxCounters);
  ~StatsManager() { stop(); }
  StatsManager(const StatsManager&) = delete;
  StatsManager& operator=(const StatsManager&) = delete;

  // Finds or creates the counter; a new one starts at 0, stamped now.
  // With the table full, a new one is made outside it.
  Counter get_counter(std::string name, LabelSet labels = {});
  std::vector<CounterSnapshot> snapshot() const;
  // Held weakly: a source is read while its owner keeps it.
  void add_source(std::weak_ptr<const CounterSource> source);
  // The sink a family of reason counters reports to (node/drop_stats.h):
  // reason i adds to `metric` {labels..., reason: reasons[i]}, a counter
  // made when i first counts; a reason with an empty name is not reported.
  // The same metric, labels and names give the same sink, so counters kept
  // per connection share one. The sink holds the table only weakly.
  std::shared_ptr<ReasonSink> reason_sink(std::string metric, LabelSet labels, std::vector<std::string> reasons);
  size_t size() const { return table_->size(); }

  // Starts the cleanup task on `ex`: a pass at once, then every 60 s. The
  // task holds the table only weakly.
  void start(const boost::asio::any_io_executor& ex);
  void stop();

  // One cleanup pass: stamps counters updated since the last pass with
  // `now`, drops those that only the table holds and whose last update is at
  // least 180 s before `now`, then shrinks the shards.
  // Returns how many were removed (0 when `now` is too early to look back).
  static size_t cleanup_pass(Table& table, async::TimePoint now);

 private:
  class Sink;
  static Counter counter_in(Table& table, const TimeSource& clock, std::string name, LabelSet labels);

  std::shared_ptr<async::Clock> clock_;
  std::shared_ptr<Table> table_;
  mutable std::mutex sources_mu_;
  mutable std::vector<std::weak_ptr<const CounterSource>> sources_;  // guarded by sources_mu_
  std::mutex sinks_mu_;
  std::map<std::string, std::weak_ptr<ReasonSink>> sinks_;  // guarded by sinks_mu_
  std::unique_ptr<async::TaskSet> tasks_;
};

}  // namespace tessarin::node
