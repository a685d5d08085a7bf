// Named byte-rate limiters shared by the components that limit traffic, and
// the registry that hands them out and drops the ones nobody holds.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/task_set.h"
#include "base/sharded_map.h"
#include "async/clock.h"
#include "pb/common.pb.h"

namespace tessarin::node {

struct TokenBucketParams {
  uint64_t capacity = 0;   // bytes the bucket holds when full
  uint64_t fill_rate = 0;  // bytes per second
  std::chrono::milliseconds refill_period{10};  // kDefaultRefillPeriod
};

// Slower rates are raised to this, so a limit of 0 still lets traffic through.
inline constexpr uint64_t kMinLimiterRate = 8196;
inline constexpr std::chrono::milliseconds kDefaultRefillPeriod{10};

// The bucket a limiter record asks for: `burst_rate` seconds of `bps` (no
// limit without `bps`), refilled every `fill_duration_ms`. Zero burst and
// period count as 1; products that do not fit saturate.
TokenBucketParams token_bucket_params(const pb::common::LimiterConfig& limit);

// Starts full; refills in whole refill periods, never above capacity.
// Thread-safe.
class TokenBucket {
 public:
  TokenBucket(TokenBucketParams params, std::shared_ptr<async::Clock> clock);

  // Takes `n` tokens when that many are there; otherwise takes none.
  bool try_consume(uint64_t n);
  // Waits, one refill period at a time on the bucket's clock, until it could
  // take `n` tokens. A charge above capacity is clamped to the capacity:
  // otherwise it could never be met and its caller would hang for good.
  boost::asio::awaitable<void> consume(uint64_t n);
  uint64_t available();
  const TokenBucketParams& params() const { return params_; }

 private:
  void refill_locked(async::TimePoint now);

  const TokenBucketParams params_;
  const std::shared_ptr<async::Clock> clock_;
  std::mutex mu_;
  uint64_t tokens_;
  uint64_t carry_ = 0;  // token-nanoseconds earned short of a whole token
  async::TimePoint last_refill_;
};

class TokenBucketManager {
 public:
  using Buckets = ShardedMap<std::string, TokenBucket>;
  static constexpr std::chrono::seconds kSweepInterval{5};

  explicit TokenBucketManager(std::shared_ptr<async::Clock> clock = async::system_clock());
  ~TokenBucketManager() { stop(); }
  TokenBucketManager(const TokenBucketManager&) = delete;
  TokenBucketManager& operator=(const TokenBucketManager&) = delete;

  // The bucket named `name`; `params` apply only when it is created here.
  std::shared_ptr<TokenBucket> get_or_create(const std::string& name, const TokenBucketParams& params);
  size_t size() const { return buckets_->size(); }

  // Drops the buckets that only the registry holds and shrinks the shards.
  // Returns the number of buckets counted before the sweep.
  static size_t sweep(Buckets& buckets);
  // "Retained buckets: <held> (<counted - held, at least 0> dropped)".
  static std::string retained_text(size_t held, size_t counted);

  // Starts the upkeep task on `ex`: a sweep at once, then after each 5 s
  // wait a log line and the next sweep.
  void start(const boost::asio::any_io_executor& ex);
  void stop();

 private:
  std::shared_ptr<async::Clock> clock_;
  std::shared_ptr<Buckets> buckets_;
  std::unique_ptr<async::TaskSet> tasks_;
};

}  // namespace tessarin::node
