#include "route/ipv6_lease_client.h"

#include <algorithm>
#include <iterator>

namespace tessarin::route {

LeaseStep plan_lease_step(const LeaseStepInput& in) {
  if (!in.enabled || !in.provider) return in.lease ? LeaseStep::Drop : LeaseStep::Idle;
  if (in.retry_at_unix && in.now_unix < *in.retry_at_unix) return LeaseStep::Idle;
  if (!in.lease) return LeaseStep::Acquire;
  if (in.lease->provider != *in.provider) return LeaseStep::Switch;
  const auto& l = *in.lease;
  const std::int64_t half = l.obtained_unix + (l.valid_until_unix - l.obtained_unix) / 2;
  return in.now_unix >= half ? LeaseStep::Renew : LeaseStep::Idle;
}

std::optional<Ipv6Lease> Ipv6LeaseClient::lease() const {
  std::lock_guard lock(mu_);
  return lease_;
}

std::optional<node::Ipv6Inet> Ipv6LeaseClient::addr() const {
  std::lock_guard lock(mu_);
  if (!lease_) return std::nullopt;
  return lease_->addr;
}

std::optional<RoutePeerId> Ipv6LeaseClient::provider() const {
  std::lock_guard lock(mu_);
  if (!lease_) return std::nullopt;
  return lease_->provider;
}

std::optional<std::int64_t> Ipv6LeaseClient::retry_at() const {
  std::lock_guard lock(mu_);
  return retry_at_;
}

std::optional<Ipv6LeaseClient::AddrChange> Ipv6LeaseClient::set_lease(std::optional<Ipv6Lease> lease) {
  std::lock_guard lock(mu_);
  AddrChange change;
  if (lease_) change.old_addr = lease_->addr;
  if (lease) change.new_addr = lease->addr;
  lease_ = std::move(lease);
  if (lease_) retry_at_.reset();
  if (change.old_addr == change.new_addr) return std::nullopt;
  return change;
}

std::optional<Ipv6LeaseClient::AddrChange> Ipv6LeaseClient::refused(std::int64_t now_unix) {
  auto change = set_lease(std::nullopt);
  std::lock_guard lock(mu_);
  retry_at_ = now_unix + kLeaseRetrySeconds;
  return change;
}

std::set<boost::asio::ip::address_v6> Ipv6LeaseClient::routes() const {
  std::lock_guard lock(mu_);
  return routes_;
}

std::optional<Ipv6LeaseClient::RoutesChange> Ipv6LeaseClient::set_routes(std::set<boost::asio::ip::address_v6> wanted) {
  std::lock_guard lock(mu_);
  if (wanted == routes_) return std::nullopt;
  std::vector<boost::asio::ip::address_v6> added, removed;
  std::set_difference(wanted.begin(), wanted.end(), routes_.begin(), routes_.end(), std::back_inserter(added));
  std::set_difference(routes_.begin(), routes_.end(), wanted.begin(), wanted.end(), std::back_inserter(removed));
  routes_ = std::move(wanted);
  RoutesChange change;
  for (const auto& a : added) change.added.emplace_back(a, 128);
  for (const auto& a : removed) change.removed.emplace_back(a, 128);
  return change;
}

}  // namespace tessarin::route
