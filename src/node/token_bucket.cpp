#include "node/token_bucket.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "async/periodic.h"
#include "base/error.h"
#include "base/log.h"

TESSARIN_LOGGER("tessarin::node::token_bucket")

namespace tessarin::node {
namespace asio = boost::asio;

TokenBucketParams token_bucket_params(const pb::common::LimiterConfig& limit) {
  const uint64_t burst = std::max<uint64_t>(limit.burst_rate.value_or(1), 1);
  const uint64_t rate = std::max(limit.bps.value_or(UINT64_MAX / burst), kMinLimiterRate);
  uint64_t capacity = 0;
  if (__builtin_mul_overflow(burst, rate, &capacity)) capacity = UINT64_MAX;
  // The clock counts in nanoseconds; a longer period could not be added to it.
  constexpr uint64_t kMaxPeriodMs =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(async::Duration::max()).count());
  std::chrono::milliseconds period = kDefaultRefillPeriod;
  if (limit.fill_duration_ms)
    period = std::chrono::milliseconds(std::clamp<uint64_t>(*limit.fill_duration_ms, 1, kMaxPeriodMs));
  return {.capacity = capacity, .fill_rate = rate, .refill_period = period};
}

TokenBucket::TokenBucket(TokenBucketParams params, std::shared_ptr<async::Clock> clock)
    : params_(params), clock_(std::move(clock)), tokens_(params.capacity), last_refill_(clock_->now()) {
  if (params_.refill_period <= std::chrono::milliseconds::zero()) fatal("token bucket refill period must be positive");
}

void TokenBucket::refill_locked(async::TimePoint now) {
  if (now <= last_refill_) return;
  const auto period = std::chrono::duration_cast<async::Duration>(params_.refill_period);
  const auto periods = (now - last_refill_) / period;
  if (periods <= 0) return;
  last_refill_ += periods * period;
  if (tokens_ >= params_.capacity) {
    carry_ = 0;
    return;
  }
  // 128-bit so that "no limit" rates near 2^64 cannot wrap. The fraction of
  // a token earned is kept: a slow rate refilled every period would
  // otherwise never earn a whole one.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(periods * period).count();
  const unsigned __int128 earned =
      static_cast<unsigned __int128>(params_.fill_rate) * static_cast<uint64_t>(ns) + carry_;
  const unsigned __int128 add = earned / 1'000'000'000u;
  carry_ = static_cast<uint64_t>(earned % 1'000'000'000u);
  const unsigned __int128 room = params_.capacity - tokens_;
  tokens_ += static_cast<uint64_t>(std::min(add, room));
  if (tokens_ >= params_.capacity) carry_ = 0;
}

bool TokenBucket::try_consume(uint64_t n) {
  std::lock_guard lock(mu_);
  refill_locked(clock_->now());
  if (tokens_ < n) return false;
  tokens_ -= n;
  return true;
}

asio::awaitable<void> TokenBucket::consume(uint64_t n) {
  n = std::min(n, params_.capacity);
  const auto period = std::chrono::duration_cast<async::Duration>(params_.refill_period);
  for (;;) {
    async::TimePoint next_refill;
    {
      std::lock_guard lock(mu_);
      refill_locked(clock_->now());
      if (tokens_ >= n) {
        tokens_ -= n;
        co_return;
      }
      next_refill = last_refill_ + period;
    }
    co_await clock_->sleep_until(next_refill);
  }
}

uint64_t TokenBucket::available() {
  std::lock_guard lock(mu_);
  refill_locked(clock_->now());
  return tokens_;
}

TokenBucketManager::TokenBucketManager(std::shared_ptr<async::Clock> clock)
    : clock_(std::move(clock)), buckets_(std::make_shared<Buckets>()) {}

std::shared_ptr<TokenBucket> TokenBucketManager::get_or_create(const std::string& name,
                                                               const TokenBucketParams& params) {
  return buckets_->get_or_insert(name, [&] { return std::make_shared<TokenBucket>(params, clock_); });
}

size_t TokenBucketManager::sweep(Buckets& buckets) {
  const size_t counted = buckets.size();
  buckets.remove_if([](const std::string&, const std::shared_ptr<TokenBucket>& b) { return b.use_count() == 1; });
  buckets.shrink();
  return counted;
}

std::string TokenBucketManager::retained_text(size_t held, size_t counted) {
  return fmt::format("Retained buckets: {} ({} dropped)", held, counted > held ? counted - held : 0);
}

void TokenBucketManager::start(const asio::any_io_executor& ex) {
  if (tasks_) return;
  tasks_ = std::make_unique<async::TaskSet>(ex);
  // Each step reports what the previous sweep retained, then sweeps again.
  async::spawn_periodic(
      *tasks_, clock_, kSweepInterval,
      [buckets = buckets_, counted = std::optional<size_t>()]() mutable {
        if (counted) logger().info("{}", retained_text(buckets->size(), *counted));
        counted = sweep(*buckets);
        return true;
      },
      "token_bucket_upkeep");
}

void TokenBucketManager::stop() {
  if (tasks_) tasks_->stop();
}

}  // namespace tessarin::node
