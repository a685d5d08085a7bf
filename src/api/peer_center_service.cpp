#include "api/peer_center_service.h"

#include "api/texts.h"
#include "node/global_ctx.h"
#include "peer_center/server.h"
#include "peers/manager/peer_manager.h"
#include "proto/codec.h"

namespace tessarin::api {

namespace {

struct Parts {
  std::shared_ptr<peers::PeerManager> pm;
  std::shared_ptr<node::GlobalCtx> ctx;
};

}  // namespace

// Through the node's RPC registry, where the center is registered under the
// network's name: the same handler that answers the peers.
template <class Method>
Call<typename Method::Response> PeerCenterRpcService::call(BaseController ctrl, typename Method::Request req) {
  using Resp = typename Method::Response;
  auto lock = [pm = pm_, ctx = ctx_]() -> RpcResult<Parts> {
    Parts p{pm.lock(), ctx.lock()};
    if (!p.pm || !p.ctx) return execution_error(kPeerManagerGone);
    return p;
  };
  auto work = [ctrl, req = std::move(req)](Parts p) mutable -> Call<Resp> {
    auto registry = p.pm->rpc_manager().rpc_registry();
    if (!registry) co_return execution_error(kPeerManagerGone);
    ctrl.caller_peer_id = p.pm->my_peer_id();
    const auto key = peer_center::peer_center_service_key(p.ctx->get_network_identity().network_name);
    auto bytes = co_await registry->call_method(key, static_cast<std::uint8_t>(Method::kIndex), ctrl,
                                                proto::encode_to_vec(req));
    if (!bytes) co_return rpc::rpc_error(std::move(bytes.error()));
    auto resp = proto::decode<Resp>(*bytes);
    if (!resp) co_return rpc::rpc_error(RpcError::DecodeError{std::move(resp.error())});
    co_return std::move(*resp);
  };
  return run_locked<Resp>(link_, std::move(ctrl), kPeerManagerGone, lock, std::move(work));
}

Call<pbr::ReportPeersResponse> PeerCenterRpcService::report_peers(BaseController ctrl, pbr::ReportPeersRequest req) {
  return call<pbr::PeerCenterRpc::ReportPeers>(std::move(ctrl), std::move(req));
}

Call<pbr::GetGlobalPeerMapResponse> PeerCenterRpcService::get_global_peer_map(BaseController ctrl,
                                                                             pbr::GetGlobalPeerMapRequest req) {
  return call<pbr::PeerCenterRpc::GetGlobalPeerMap>(std::move(ctrl), std::move(req));
}

}  // namespace tessarin::api
