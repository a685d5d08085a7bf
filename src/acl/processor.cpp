#include "acl/processor.h"

#include <algorithm>
#include <utility>

#include <boost/asio/ip/udp.hpp>

#include "async/periodic.h"
#include "async/wall_clock.h"
#include "base/log.h"
#include "base/stable_sort.h"
#include "proto/convert.h"

TESSARIN_LOGGER("tessarin::acl::processor")

namespace tessarin::acl {
namespace {

using std::chrono::seconds;

// Whole seconds since 1970; none when the wall clock reads earlier.
std::optional<uint64_t> seconds_since_1970(const TimeSource& clock) {
  const int64_t s = async::unix_seconds(clock);
  if (s < 0) return std::nullopt;
  return static_cast<uint64_t>(s);
}

size_t cleanup_cache_table(RuleCache& cache, size_t max, async::TimePoint now) {
  const auto cutoff = now - AclProcessor::kCacheIdle;
  cache.remove_if([&](const RuleCacheKey&, const auto& rec) { return rec->last_used.load() <= cutoff; });
  const size_t n = cache.size();
  if (n <= max) return 0;
  // Works on a snapshot: records inserted meanwhile survive.
  std::vector<std::pair<async::TimePoint, RuleCacheKey>> by_age;
  by_age.reserve(n);
  cache.for_each([&](const RuleCacheKey& k, const auto& rec) { by_age.emplace_back(rec->last_used.load(), k); });
  tessarin::stable_sort(by_age.begin(), by_age.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  const size_t remove = n - max + max / 5;
  for (size_t i = 0; i < remove && i < by_age.size(); ++i) cache.erase(by_age[i].second);
  logger().debug("Cache cleanup completed: removed {} entries, current size: {}", remove, cache.size());
  return remove;
}

void cleanup_buckets(BucketTable& buckets, async::TimePoint now) {
  buckets.remove_if([&](const BucketKey&, const auto& b) {
    return now - b->last_used.load() >= AclProcessor::kCleanupInterval;
  });
  buckets.shrink();
}

void cleanup_conns(ConnTable& conns, const TimeSource& clock) {
  const auto now = seconds_since_1970(clock);
  if (!now) return;  // a wall clock before 1970 would expire every entry
  conns.remove_if([&](const ConnKey&, const auto& rec) {
    std::lock_guard lock(rec->mu);
    // Wrapping: an entry seen "in the future" goes too.
    return *now - rec->entry.last_seen > AclProcessor::kConnIdleSeconds;
  });
  conns.shrink();
}

pb::common::SocketAddr socket_addr(const boost::asio::ip::address& ip, uint16_t port) {
  return proto::socket_addr_to_pb(boost::asio::ip::udp::endpoint(ip, port));
}

std::shared_ptr<ConnRecord> new_conn_record(const ConnKey& key, const AclPacketInfo& info, uint64_t now) {
  auto r = std::make_shared<ConnRecord>();
  auto& e = r->entry;
  e.src_addr = socket_addr(key.src_ip, key.src_port);
  e.dst_addr = socket_addr(key.dst_ip, key.dst_port);
  e.protocol = static_cast<int32_t>(info.protocol);
  e.state = static_cast<int32_t>(pb::acl::ConnTrackState::New);
  e.created_at = now;
  e.last_seen = now;
  e.packet_count = 1;
  e.byte_count = info.packet_size;
  return r;
}

RuleCacheKey cache_key_of(const AclPacketInfo& info, ChainType chain) {
  return RuleCacheKey{.src_groups = info.src_groups,
                      .dst_groups = info.dst_groups,
                      .chain = chain,
                      .protocol = info.protocol,
                      .src_port = info.src_port,
                      .dst_port = info.dst_port,
                      .src_ip = info.src_ip,
                      .dst_ip = info.dst_ip};
}

}  // namespace

ConnKey conn_key_of(const AclPacketInfo& info) {
  return ConnKey{.protocol = info.protocol,
                 .src_ip = info.src_ip,
                 .src_port = info.src_port.value_or(0),
                 .dst_ip = info.dst_ip,
                 .dst_port = info.dst_port.value_or(0)};
}

AclProcessor::AclProcessor(const std::optional<pb::acl::Acl>& acl, SharedState state,
                           std::shared_ptr<async::Clock> clock)
    : clock_(std::move(clock)),
      conn_track_(state.conn_track ? std::move(state.conn_track) : std::make_shared<ConnTable>()),
      rate_limiters_(state.rate_limiters ? std::move(state.rate_limiters) : std::make_shared<BucketTable>()),
      stats_(state.stats ? std::move(state.stats) : std::make_shared<AclStatCounters>()) {
  bool have_default[4] = {};
  if (acl && acl->acl_v1) {
    for (const pb::acl::Chain& chain : acl->acl_v1->chains) {
      const auto type = static_cast<size_t>(chain_type_from(chain.chain_type));
      if (type == 0) continue;
      // The first chain of a type gives the default, enabled or not.
      if (!have_default[type]) {
        have_default[type] = true;
        defaults_[type] = action_from(chain.default_action);
      }
      if (!chain.enabled) continue;
      std::vector<ProcessedRule> taken;
      for (const pb::acl::Rule& rule : chain.rules)
        if (rule.enabled) taken.push_back(process_rule(rule));
      tessarin::stable_sort(taken.begin(), taken.end(),
                            [](const ProcessedRule& a, const ProcessedRule& b) { return a.priority > b.priority; });
      std::move(taken.begin(), taken.end(), std::back_inserter(rules_[type]));
    }
  }
  logger().info("ACL rules built: {} inbound, {} outbound, {} forward", rules_[1].size(), rules_[2].size(),
                rules_[3].size());
}

AclProcessor::~AclProcessor() { stop(); }

void AclProcessor::start(const boost::asio::any_io_executor& ex) {
  if (tasks_) return;
  tasks_ = std::make_unique<async::TaskSet>(ex);
  // The steps hold the tables, never the processor.
  async::spawn_periodic(
      *tasks_, clock_, kCleanupInterval,
      [cache = rule_cache_, buckets = rate_limiters_, clock = clock_] {
        cleanup_cache_table(*cache, kCacheMaxSize, clock->now());
        cache->shrink();
        cleanup_buckets(*buckets, clock->now());
        return true;
      },
      "acl_cache_cleanup");
  async::spawn_periodic(
      *tasks_, clock_, kCleanupInterval,
      [conns = conn_track_, clock = clock_] {
        cleanup_conns(*conns, *clock);
        return true;
      },
      "acl_conn_track_cleanup");
}

void AclProcessor::stop() {
  if (tasks_) tasks_->stop();
}

size_t AclProcessor::cleanup_cache(size_t max) { return cleanup_cache_table(*rule_cache_, max, clock_->now()); }

void AclProcessor::cleanup_cache_and_buckets() {
  cleanup_cache(kCacheMaxSize);
  rule_cache_->shrink();
  cleanup_buckets(*rate_limiters_, clock_->now());
}

void AclProcessor::cleanup_conn_track() { cleanup_conns(*conn_track_, *clock_); }

std::span<const ProcessedRule> AclProcessor::rules(ChainType chain) const {
  return rules_[static_cast<size_t>(chain_type_from(static_cast<int32_t>(chain)))];
}

Action AclProcessor::default_action(ChainType chain) const {
  return defaults_[static_cast<size_t>(chain_type_from(static_cast<int32_t>(chain)))];
}

bool AclProcessor::check_rate_limit(const BucketKey& key) {
  if (key.rate == 0) return true;
  // Recreated when missing: a cached record may outlive its bucket if the
  // clean-up runs late, and that must cost a refill, not the process.
  auto bucket =
      rate_limiters_->get_or_insert(key, [&] { return std::make_shared<RateBucket>(key, clock_); });
  bucket->last_used.store(clock_->now());
  return bucket->bucket.try_consume(1);
}

void AclProcessor::track_conn(const ConnKey& key, const AclPacketInfo& info) {
  const uint64_t now = seconds_since_1970(*clock_).value_or(0);
  auto rec = conn_track_->get(key);
  if (!rec) {
    if (conn_track_->size() >= kConnTrackMax) return;
    bool created = false;
    rec = conn_track_->get_or_insert(key, [&] {
      created = true;
      return new_conn_record(key, info, now);
    });
    if (created) return;
  }
  std::lock_guard lock(rec->mu);
  rec->entry.last_seen = now;
  rec->entry.packet_count += 1;
  rec->entry.byte_count += info.packet_size;
  rec->entry.state = static_cast<int32_t>(pb::acl::ConnTrackState::Established);
}

AclResult AclProcessor::process_packet(const AclPacketInfo& info, ChainType chain) {
  RuleCacheKey key = cache_key_of(info, chain);
  if (auto rec = rule_cache_->get(key)) {
    rec->last_used.store(clock_->now());
    stats_->add(AclStatKey::CacheHits);
    if (rec->bucket && !check_rate_limit(*rec->bucket)) {
      AclResult limited = rec->result;
      limited.action = Action::Drop;
      limited.rate_limited = true;
      return limited;
    }
    if (rec->conn) track_conn(*rec->conn, info);
    if (rec->stats) rec->stats->add(info.packet_size);
    return rec->result;
  }
  if (chain != ChainType::Inbound && chain != ChainType::Outbound && chain != ChainType::Forward)
    return AclResult{.action = Action::Drop, .by = DecidedBy::UnknownChain};

  for (const ProcessedRule& rule : rules(chain)) {
    if (!rule_matches(rule, info)) continue;
    std::optional<BucketKey> bucket;
    if (rule.rate_limit != 0) {
      bucket = BucketKey{.chain = chain,
                         .priority = rule.priority,
                         .rule_identity = rule.identity,
                         .rate = rule.rate_limit,
                         .burst = rule.burst_limit};
      if (!check_rate_limit(*bucket))
        return AclResult{.action = Action::Drop, .by = DecidedBy::Rule, .priority = rule.priority, .rate_limited = true};
    }
    std::optional<ConnKey> conn;
    AclResult result{.action = rule.action, .by = DecidedBy::Rule, .priority = rule.priority};
    if (rule.stateful && rule.action == Action::Allow) {
      conn = conn_key_of(info);
      track_conn(*conn, info);
      result.by = DecidedBy::StatefulRule;
    }
    stats_->add(AclStatKey::RuleMatches);
    rule.rule_stats->add(info.packet_size);
    return store(std::move(key), result, bucket, std::move(conn), rule.rule_stats);
  }

  const Action action = default_action(chain);
  stats_->add(action == Action::Drop ? AclStatKey::DefaultDrops : AclStatKey::DefaultAllows);
  default_rule_stats_->add(info.packet_size);
  return store(std::move(key), AclResult{.action = action, .by = DecidedBy::Default}, std::nullopt, std::nullopt,
               default_rule_stats_);
}

AclResult AclProcessor::store(RuleCacheKey key, AclResult result, std::optional<BucketKey> bucket,
                              std::optional<ConnKey> conn, std::shared_ptr<RuleCounters> counters) {
  rule_cache_->insert_or_assign(
      key, std::make_shared<CacheRecord>(result, bucket, std::move(conn), std::move(counters), clock_->now()));
  if (rule_cache_->size() > 2 * kCacheMaxSize) cleanup_cache(kCacheMaxSize);
  return result;
}

pb::acl::AclStats AclProcessor::stats() const {
  pb::acl::AclStats out;
  for (ChainType chain : {ChainType::Inbound, ChainType::Outbound, ChainType::Forward})
    for (const ProcessedRule& rule : rules(chain)) out.rules.push_back(rule.rule_stats->report());
  conn_track_->for_each([&](const ConnKey&, const auto& rec) {
    std::lock_guard lock(rec->mu);
    out.conn_track.push_back(rec->entry);
  });
  out.global = stat_report(*stats_);
  out.global["CacheSize"] = rule_cache_->size();
  out.global["CacheMaxSize"] = kCacheMaxSize;
  return out;
}

}  // namespace tessarin::acl
