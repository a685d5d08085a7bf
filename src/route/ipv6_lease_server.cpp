#include "route/ipv6_lease_server.h"

#include "proto/convert.h"
#include "route/peer_route.h"
#include "rpc/stub.h"

namespace tessarin::route {

using Svc = pb::peer_rpc::PublicIpv6AddrRpc;

// Named, not anonymous: the RPC templates instantiate coroutine frames over it.
namespace detail {

namespace ppb = pb::peer_rpc;

struct LeaseServiceImpl {
  std::weak_ptr<PeerRoute> route;
  std::weak_ptr<node::GlobalCtx> ctx;

  template <class Req>
  rpc::RpcResult<ppb::Ipv6PublicAddrLeaseReply> refuse(const Req& req) const {
    if (!req.inst_id) return rpc::rpc_error(rpc::RpcError::execution("inst_id is required"));
    auto self = route.lock();
    if (!self || self->stopped()) return rpc::rpc_error(rpc::RpcError::execution("public ipv6 service stopped"));
    auto c = ctx.lock();
    if (!c) return rpc::rpc_error(rpc::RpcError::execution("provider not available"));
    ppb::Ipv6PublicAddrLeaseReply r;
    r.provider_peer_id = self->my_peer_id();
    r.provider_inst_id = proto::uuid_to_pb(c->get_id());
    r.error_msg = "no active ipv6 public address provider";
    return r;
  }

  asio::awaitable<rpc::RpcResult<ppb::Ipv6PublicAddrLeaseReply>> handle(Svc::AcquireLease, rpc::BaseController,
                                                                       ppb::AcquireIpv6PublicAddrLeaseRequest req) {
    co_return refuse(req);
  }
  asio::awaitable<rpc::RpcResult<ppb::Ipv6PublicAddrLeaseReply>> handle(Svc::RenewLease, rpc::BaseController,
                                                                       ppb::RenewIpv6PublicAddrLeaseRequest req) {
    co_return refuse(req);
  }
  asio::awaitable<rpc::RpcResult<ppb::Ipv6PublicAddrLeaseReply>> handle(Svc::GetLease, rpc::BaseController,
                                                                       ppb::GetIpv6PublicAddrLeaseRequest req) {
    co_return refuse(req);
  }
  // Nothing is ever leased here, so a release has nothing to free.
  asio::awaitable<rpc::RpcResult<pb::common::Void>> handle(Svc::ReleaseLease, rpc::BaseController,
                                                          ppb::ReleaseIpv6PublicAddrLeaseRequest req) {
    auto checked = refuse(req);
    if (!checked) co_return rpc::rpc_error(std::move(checked.error()));
    co_return pb::common::Void{};
  }
};

}  // namespace detail

std::shared_ptr<rpc::ServiceHandler> make_ipv6_lease_service(std::weak_ptr<PeerRoute> route,
                                                             std::weak_ptr<node::GlobalCtx> ctx) {
  return rpc::make_service_server<Svc>(
      std::make_shared<detail::LeaseServiceImpl>(detail::LeaseServiceImpl{std::move(route), std::move(ctx)}));
}

rpc::ServiceKey ipv6_lease_service_key(const std::string& network_name) {
  return {network_name, std::string(Svc::kName), std::string(Svc::kName)};
}

}  // namespace tessarin::route
