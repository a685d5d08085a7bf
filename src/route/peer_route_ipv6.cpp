// The public IPv6 lease client of the route: picks the provider among the
// reachable peers, acquires, renews and releases the lease over
// PublicIpv6AddrRpc, and keeps the set of peers' leased addresses to route.
#include "base/log.h"
#include "proto/convert.h"
#include "route/peer_route.h"
#include "rpc/stub.h"

TESSARIN_LOGGER("tessarin::peers::peer_ospf_route")

namespace tessarin::route {

namespace ppb = pb::peer_rpc;
using Lease = ppb::PublicIpv6AddrRpc;

asio::awaitable<bool> PeerRoute::ipv6_lease_step(std::weak_ptr<PeerRoute> weak) {
  auto self = weak.lock();
  if (!self) co_return false;
  co_await self->ipv6_lease_pass();
  co_return true;
}

// The lowest reachable peer that says it provides and announces its prefix.
std::optional<RoutePeerId> PeerRoute::select_ipv6_provider_locked() const {
  auto snap = snapshot();
  for (const auto& [peer, stored] : synced_.peer_infos) {
    if (peer == my_peer_id_ || !snap->table.reachable(my_peer_id_, peer)) continue;
    const auto& r = stored.info;
    if (r.feature_flag && r.feature_flag->ipv6_public_addr_provider && r.ipv6_public_addr_prefix) return peer;
  }
  return std::nullopt;
}

LeaseStepInput PeerRoute::lease_step_input() {
  LeaseStepInput in;
  in.enabled = ctx_->config().get_ipv6_public_addr_auto();
  {
    std::lock_guard lock(mu_);
    in.provider = select_ipv6_provider_locked();
  }
  in.lease = lease_client_.lease();
  in.retry_at_unix = lease_client_.retry_at();
  in.now_unix = now_unix();
  return in;
}

namespace {

// The lease a provider's reply grants, if it grants a usable one.
std::optional<Ipv6Lease> lease_of(const ppb::Ipv6PublicAddrLeaseReply& reply, RoutePeerId provider, std::int64_t now) {
  if (reply.error_msg || !reply.leased_addr || !reply.valid_until || reply.valid_until->seconds <= now) return {};
  auto addr = proto::ipv6_inet_from_pb(*reply.leased_addr);
  if (!addr) return {};
  return Ipv6Lease{.provider = provider, .addr = *addr, .obtained_unix = now,
                   .valid_until_unix = reply.valid_until->seconds};
}

}  // namespace

asio::awaitable<void> PeerRoute::ipv6_lease_pass() {
  if (stopped_) co_return;
  const LeaseStepInput in = lease_step_input();
  const auto step = plan_lease_step(in);
  if (step == LeaseStep::Idle) co_return;
  if (step == LeaseStep::Drop) {
    apply_lease_change(lease_client_.set_lease(std::nullopt));
    co_return;
  }

  const auto inst_id = proto::uuid_to_pb(ctx_->get_id());
  if (step == LeaseStep::Switch) {
    rpc::ServiceClient<Lease> old(rpc_.stub(in.lease->provider, network_name_));
    ppb::ReleaseIpv6PublicAddrLeaseRequest req;
    req.peer_id = my_peer_id_;
    req.inst_id = inst_id;
    // The old provider frees it on expiry anyway: a failed release changes nothing here.
    if (auto r = co_await old.call<Lease::ReleaseLease>(rpc::BaseController{}, req); !r)
      logger().debug("release of public ipv6 lease failed: {}", r.error().to_string());
    apply_lease_change(lease_client_.set_lease(std::nullopt));
  }

  const RoutePeerId provider = *in.provider;
  rpc::ServiceClient<Lease> client(rpc_.stub(provider, network_name_));
  rpc::RpcResult<ppb::Ipv6PublicAddrLeaseReply> reply;
  if (step == LeaseStep::Renew) {
    ppb::RenewIpv6PublicAddrLeaseRequest req;
    req.peer_id = my_peer_id_;
    req.inst_id = inst_id;
    req.leased_addr = proto::ipv6_inet_to_pb(in.lease->addr);
    reply = co_await client.call<Lease::RenewLease>(rpc::BaseController{}, req);
  } else {
    ppb::AcquireIpv6PublicAddrLeaseRequest req;
    req.peer_id = my_peer_id_;
    req.inst_id = inst_id;
    reply = co_await client.call<Lease::AcquireLease>(rpc::BaseController{}, req);
  }
  if (stopped_) co_return;

  const std::int64_t now = now_unix();
  auto lease = reply ? lease_of(*reply, provider, now) : std::nullopt;
  if (!lease) {
    if (!reply)
      logger().debug("public ipv6 lease call to {} failed: {}", provider, reply.error().to_string());
    else
      logger().debug("public ipv6 lease refused by {}: {}", provider, reply->error_msg.value_or("no usable lease"));
    apply_lease_change(lease_client_.refused(now));
    co_return;
  }
  apply_lease_change(lease_client_.set_lease(std::move(lease)));
}

void PeerRoute::apply_lease_change(const std::optional<Ipv6LeaseClient::AddrChange>& change) {
  if (!change) return;
  ctx_->set_public_ipv6_addr(change->new_addr);
  ctx_->issue_event(node::event::PublicIpv6Changed{change->old_addr, change->new_addr});
  std::lock_guard lock(mu_);
  update_public_ipv6_routes_locked();
}

// The other reachable peers' leased addresses, while this node holds a lease.
void PeerRoute::update_public_ipv6_routes_locked() {
  std::set<boost::asio::ip::address_v6> wanted;
  if (lease_client_.addr()) {
    auto snap = snapshot();
    for (const auto& [peer, stored] : synced_.peer_infos) {
      if (peer == my_peer_id_ || !stored.info.ipv6_public_addr_lease) continue;
      if (!snap->table.reachable(my_peer_id_, peer)) continue;
      if (auto addr = proto::ipv6_inet_from_pb(*stored.info.ipv6_public_addr_lease)) wanted.insert(addr->address());
    }
  }
  auto copy = wanted;
  auto change = lease_client_.set_routes(std::move(wanted));
  if (!change) return;
  ctx_->set_public_ipv6_routes(std::move(copy));
  ctx_->issue_event(node::event::PublicIpv6RoutesUpdated{std::move(change->added), std::move(change->removed)});
}

}  // namespace tessarin::route
