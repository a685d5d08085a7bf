#include "route/route_service.h"

#include "route/peer_route.h"
#include "rpc/stub.h"

namespace tessarin::route {

using Svc = pb::peer_rpc::OspfRouteRpc;

// Named, not anonymous: the RPC templates instantiate coroutine frames over it.
namespace detail {

struct RouteServiceImpl {
  std::weak_ptr<PeerRoute> route;

  asio::awaitable<rpc::RpcResult<pb::peer_rpc::SyncRouteInfoResponse>> handle(Svc::SyncRouteInfo, rpc::BaseController ctrl,
                                                                            pb::peer_rpc::SyncRouteInfoRequest req) {
    auto self = route.lock();
    if (!self || self->stopped()) {
      pb::peer_rpc::SyncRouteInfoResponse r;
      r.error = static_cast<std::int32_t>(pb::peer_rpc::SyncRouteInfoError::Stopped);
      co_return r;
    }
    co_return co_await self->handle_sync_route_info(ctrl.caller_peer_id, std::move(req));
  }
};

}  // namespace detail

std::shared_ptr<rpc::ServiceHandler> make_route_service(std::weak_ptr<PeerRoute> route) {
  return rpc::make_service_server<Svc>(std::make_shared<detail::RouteServiceImpl>(detail::RouteServiceImpl{std::move(route)}));
}

rpc::ServiceKey route_service_key(const std::string& network_name) {
  return {network_name, std::string(Svc::kName), std::string(Svc::kName)};
}

}  // namespace tessarin::route
