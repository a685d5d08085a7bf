// The rule engine built from one `acl` configuration: three ordered rule
// lists with their default actions, and the per-packet verdict with its
// cache, rate limits, connection tracking and counters.
//
// Lifetime: built once, then shared read-only; a reload builds a new one
// that takes over get_shared_state(). start() runs the two clean-up tasks
// until stop() or destruction.
// Thread-safety: every member may be called from any thread; the rule lists
// never change after construction and the tables lock one shard at a time.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "acl/packet_info.h"
#include "acl/rule.h"
#include "acl/stat_key.h"
#include "acl/tables.h"
#include "async/clock.h"
#include "async/task_set.h"
#include "pb/acl.pb.h"

namespace tessarin::acl {

class AclProcessor {
 public:
  static constexpr std::chrono::seconds kCleanupInterval{20};  // also the idle limit of buckets
  static constexpr std::chrono::seconds kCacheIdle{15};
  static constexpr uint64_t kConnIdleSeconds = 60;
  static constexpr size_t kCacheMaxSize = 1024;
  // Peers can open flows without end; past this many tracked connections new
  // ones are judged but not recorded.
  static constexpr size_t kConnTrackMax = 65536;

  // No configuration: every list empty, every default Allow.
  AclProcessor(const std::optional<pb::acl::Acl>& acl, SharedState state, std::shared_ptr<async::Clock> clock);
  ~AclProcessor();
  AclProcessor(const AclProcessor&) = delete;
  AclProcessor& operator=(const AclProcessor&) = delete;

  // The cache and connection-tracking clean-ups: a pass at once, then one
  // every kCleanupInterval.
  void start(const boost::asio::any_io_executor& ex);
  void stop();

  SharedState get_shared_state() const { return {conn_track_, rate_limiters_, stats_}; }

  AclResult process_packet(const AclPacketInfo& info, ChainType chain);

  // Takes one token from the bucket of `key` (made full when missing);
  // a rate of 0 always passes.
  bool check_rate_limit(const BucketKey& key);
  void track_conn(const ConnKey& key, const AclPacketInfo& info);

  // Drops cache records idle for kCacheIdle, then, above `max`, the least
  // recently used down to max - max / 5. Returns how many the size cut
  // removed.
  size_t cleanup_cache(size_t max);
  // One pass of each clean-up task.
  void cleanup_cache_and_buckets();
  void cleanup_conn_track();

  // The list of a chain type; empty for UnspecifiedChain.
  std::span<const ProcessedRule> rules(ChainType chain) const;
  Action default_action(ChainType chain) const;
  AclStatCounters& counters() const { return *stats_; }
  size_t cache_size() const { return rule_cache_->size(); }

  // Rules (inbound, outbound, forward), connections, and counters with the
  // cache gauges.
  pb::acl::AclStats stats() const;

 private:
  AclResult store(RuleCacheKey key, AclResult result, std::optional<BucketKey> bucket, std::optional<ConnKey> conn,
                  std::shared_ptr<RuleCounters> counters);

  const std::shared_ptr<async::Clock> clock_;
  // By chain type; slot 0 (UnspecifiedChain) stays empty and drops.
  std::array<std::vector<ProcessedRule>, 4> rules_;
  std::array<Action, 4> defaults_ = {Action::Drop, Action::Allow, Action::Allow, Action::Allow};
  const std::shared_ptr<RuleCounters> default_rule_stats_ = std::make_shared<RuleCounters>();

  const std::shared_ptr<ConnTable> conn_track_;
  const std::shared_ptr<BucketTable> rate_limiters_;
  const std::shared_ptr<AclStatCounters> stats_;
  const std::shared_ptr<RuleCache> rule_cache_ = std::make_shared<RuleCache>();
  std::unique_ptr<async::TaskSet> tasks_;
};

// The connection-tracking record key of a packet (ports 0 when absent).
ConnKey conn_key_of(const AclPacketInfo& info);

}  // namespace tessarin::acl
