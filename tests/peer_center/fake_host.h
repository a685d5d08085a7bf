// A peer center host that a test sets: direct peers, routes, and the RPC
// endpoint the node uses (absent: gone).
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "peer_center/host.h"
#include "rpc/bidirect.h"

namespace tessarin::peer_center::test {

inline peers::RouteEntry route_entry(std::uint32_t id, std::optional<pb::common::PeerFeatureFlag> flag = {}) {
  peers::RouteEntry r;
  r.peer_id = id;
  r.feature_flag = std::move(flag);
  return r;
}

class FakeHost final : public PeerCenterHost {
 public:
  FakeHost(std::uint32_t id, std::shared_ptr<node::GlobalCtx> ctx) : id_(id), ctx_(std::move(ctx)) {}

  boost::asio::awaitable<DirectPeers> list_direct_peers() override { co_return direct; }
  std::uint32_t my_peer_id() const override { return id_; }
  std::shared_ptr<node::GlobalCtx> global_ctx() const override { return ctx_; }
  std::shared_ptr<rpc::ServiceRegistry> rpc_registry() override {
    return rpc ? rpc->rpc_registry() : nullptr;
  }
  std::optional<rpc::RpcClientStub> rpc_client_for(std::uint32_t peer, std::string domain_name) override {
    if (!rpc) return std::nullopt;
    return rpc->stub(peer, std::move(domain_name));
  }
  boost::asio::awaitable<std::vector<peers::RouteEntry>> list_routes() override { co_return routes; }

  // Routes to `ids`, none of them a public server.
  void route_to(std::vector<std::uint32_t> ids) {
    routes.clear();
    for (auto id : ids) routes.push_back(route_entry(id));
  }

  DirectPeers direct;
  std::vector<peers::RouteEntry> routes;
  rpc::PeerRpcManager* rpc = nullptr;

 private:
  std::uint32_t id_;
  std::shared_ptr<node::GlobalCtx> ctx_;
};

inline DirectPeers direct_peers(std::map<std::uint32_t, std::int32_t> latencies) {
  DirectPeers out;
  for (auto [id, ms] : latencies) out[id].latency_ms = ms;
  return out;
}

}  // namespace tessarin::peer_center::test
