// The peer center as a management service: the same two operations that
// peers call over RPC, run on this node's center. A report made here speaks
// for this node's own links.
#pragma once

#include <memory>

#include "api/node_link.h"
#include "pb/peer_rpc.pb.h"

namespace tessarin::peers {
class PeerManager;
}
namespace tessarin::node {
class GlobalCtx;
}

namespace tessarin::api {

namespace pbr = pb::peer_rpc;

class PeerCenterRpcService {
 public:
  using Descriptor = pbr::PeerCenterRpc;

  PeerCenterRpcService(NodeLink link, std::weak_ptr<peers::PeerManager> pm, std::weak_ptr<node::GlobalCtx> ctx)
      : link_(std::move(link)), pm_(std::move(pm)), ctx_(std::move(ctx)) {}

  Call<pbr::ReportPeersResponse> report_peers(BaseController ctrl, pbr::ReportPeersRequest req);
  Call<pbr::GetGlobalPeerMapResponse> get_global_peer_map(BaseController ctrl, pbr::GetGlobalPeerMapRequest req);

 private:
  template <class Method>
  Call<typename Method::Response> call(BaseController ctrl, typename Method::Request req);

  NodeLink link_;
  std::weak_ptr<peers::PeerManager> pm_;
  std::weak_ptr<node::GlobalCtx> ctx_;
};

}  // namespace tessarin::api
