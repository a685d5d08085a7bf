// The tables a processor judges with: the rule-match cache, rate-limit
// buckets and connection tracking, with their keys. Connection tracking,
// buckets and counters are handed from one processor to the next on reload.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/ip/address.hpp>

#include "acl/packet_info.h"
#include "acl/rule.h"
#include "acl/stat_key.h"
#include "async/clock.h"
#include "base/sharded_map.h"
#include "node/token_bucket.h"
#include "pb/acl.pb.h"

namespace tessarin::acl {

// Which rule decided a packet.
enum class DecidedBy : uint8_t { Rule, StatefulRule, Default, UnknownChain };

struct AclResult {
  Action action = Action::Allow;
  DecidedBy by = DecidedBy::Default;
  uint32_t priority = 0;      // of the deciding rule
  bool rate_limited = false;  // dropped because the rule's bucket was empty
  bool operator==(const AclResult&) const = default;
};

// A monotonic instant kept in an atomic, refreshed by concurrent packets.
class AtomicInstant {
 public:
  explicit AtomicInstant(async::TimePoint t) : rep_(t.time_since_epoch().count()) {}
  async::TimePoint load() const { return async::TimePoint(async::Duration(rep_.load(std::memory_order_relaxed))); }
  void store(async::TimePoint t) { rep_.store(t.time_since_epoch().count(), std::memory_order_relaxed); }

 private:
  std::atomic<async::Duration::rep> rep_;
};

// One bucket per rule, rate and burst: rules that share a priority do not
// share a bucket, and a changed rate gets a fresh one.
struct BucketKey {
  ChainType chain = ChainType::UnspecifiedChain;
  uint32_t priority = 0;
  uint64_t rule_identity = 0;
  uint32_t rate = 0;
  uint32_t burst = 0;
  bool operator==(const BucketKey&) const = default;
};

struct RateBucket {
  RateBucket(const BucketKey& key, std::shared_ptr<async::Clock> clock);
  node::TokenBucket bucket;
  AtomicInstant last_used;
};

// Connections are told apart by protocol too: a UDP flow never joins the
// record of a TCP flow on the same ports.
struct ConnKey {
  Protocol protocol = Protocol::Unspecified;
  boost::asio::ip::address src_ip;
  uint16_t src_port = 0;
  boost::asio::ip::address dst_ip;
  uint16_t dst_port = 0;
  bool operator==(const ConnKey&) const = default;
};

struct ConnRecord {
  std::mutex mu;
  pb::acl::ConnTrackEntry entry;  // guarded by mu
};

// Everything a packet's verdict depends on. Whether a port is present is
// part of it: a packet without ports is judged apart from one with port 0,
// so they must not share a verdict.
struct RuleCacheKey {
  GroupList src_groups;
  GroupList dst_groups;
  ChainType chain = ChainType::UnspecifiedChain;
  Protocol protocol = Protocol::Unspecified;
  std::optional<uint16_t> src_port;
  std::optional<uint16_t> dst_port;
  boost::asio::ip::address src_ip;
  boost::asio::ip::address dst_ip;
  bool operator==(const RuleCacheKey& o) const;
};

struct CacheRecord {
  CacheRecord(AclResult r, std::optional<BucketKey> b, std::optional<ConnKey> c, std::shared_ptr<RuleCounters> s,
              async::TimePoint now)
      : result(r), bucket(b), conn(std::move(c)), stats(std::move(s)), last_used(now) {}
  const AclResult result;
  const std::optional<BucketKey> bucket;
  const std::optional<ConnKey> conn;
  const std::shared_ptr<RuleCounters> stats;
  AtomicInstant last_used;
};

struct BucketKeyHash {
  size_t operator()(const BucketKey& k) const;
};
struct ConnKeyHash {
  size_t operator()(const ConnKey& k) const;
};
struct RuleCacheKeyHash {
  size_t operator()(const RuleCacheKey& k) const;
};

using ConnTable = ShardedMap<ConnKey, ConnRecord, ConnKeyHash>;
using BucketTable = ShardedMap<BucketKey, RateBucket, BucketKeyHash>;
using RuleCache = ShardedMap<RuleCacheKey, CacheRecord, RuleCacheKeyHash>;

// What a replacement processor takes over; a null member is created empty.
struct SharedState {
  std::shared_ptr<ConnTable> conn_track;
  std::shared_ptr<BucketTable> rate_limiters;
  std::shared_ptr<AclStatCounters> stats;
};

}  // namespace tessarin::acl
