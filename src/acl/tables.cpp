#include "acl/tables.h"

#include <chrono>
#include <functional>

#include <boost/container_hash/hash.hpp>

namespace tessarin::acl {
namespace {

size_t hash_addr(const boost::asio::ip::address& a) { return std::hash<boost::asio::ip::address>{}(a); }

void hash_groups(size_t& seed, const GroupList& groups) {
  if (!groups) return;
  for (const auto& g : *groups) boost::hash_combine(seed, g);
  boost::hash_combine(seed, groups->size());
}

bool same_groups(const GroupList& a, const GroupList& b) {
  if (a == b) return true;
  const auto& x = a ? *a : *no_groups();
  const auto& y = b ? *b : *no_groups();
  return x == y;
}

}  // namespace

RateBucket::RateBucket(const BucketKey& key, std::shared_ptr<async::Clock> clock)
    : bucket(node::TokenBucketParams{.capacity = key.burst,
                                     .fill_rate = key.rate,
                                     .refill_period = node::kDefaultRefillPeriod},
             clock),
      last_used(clock->now()) {}

bool RuleCacheKey::operator==(const RuleCacheKey& o) const {
  return chain == o.chain && protocol == o.protocol && src_port == o.src_port && dst_port == o.dst_port &&
         src_ip == o.src_ip && dst_ip == o.dst_ip && same_groups(src_groups, o.src_groups) &&
         same_groups(dst_groups, o.dst_groups);
}

size_t BucketKeyHash::operator()(const BucketKey& k) const {
  size_t seed = 0;
  boost::hash_combine(seed, static_cast<int32_t>(k.chain));
  boost::hash_combine(seed, k.priority);
  boost::hash_combine(seed, k.rule_identity);
  boost::hash_combine(seed, k.rate);
  boost::hash_combine(seed, k.burst);
  return seed;
}

size_t ConnKeyHash::operator()(const ConnKey& k) const {
  size_t seed = 0;
  boost::hash_combine(seed, static_cast<int32_t>(k.protocol));
  boost::hash_combine(seed, hash_addr(k.src_ip));
  boost::hash_combine(seed, k.src_port);
  boost::hash_combine(seed, hash_addr(k.dst_ip));
  boost::hash_combine(seed, k.dst_port);
  return seed;
}

size_t RuleCacheKeyHash::operator()(const RuleCacheKey& k) const {
  size_t seed = 0;
  boost::hash_combine(seed, static_cast<int32_t>(k.chain));
  boost::hash_combine(seed, static_cast<int32_t>(k.protocol));
  boost::hash_combine(seed, k.src_port ? int32_t(*k.src_port) : -1);
  boost::hash_combine(seed, k.dst_port ? int32_t(*k.dst_port) : -1);
  boost::hash_combine(seed, hash_addr(k.src_ip));
  boost::hash_combine(seed, hash_addr(k.dst_ip));
  hash_groups(seed, k.src_groups);
  hash_groups(seed, k.dst_groups);
  return seed;
}

}  // namespace tessarin::acl
