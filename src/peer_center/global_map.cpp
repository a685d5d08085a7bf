#include "peer_center/global_map.h"

#include <algorithm>

namespace tessarin::peer_center {

namespace asio = boost::asio;

PeerCenterCostCalculator::PeerCenterCostCalculator(std::shared_ptr<GlobalPeerMapState> state)
    : state_(std::move(state)), last_update_(state_->update_time.load() - std::chrono::seconds(1)) {}

void PeerCenterCostCalculator::begin_update() {
  snapshot_ = state_->map.with([](const pb::peer_rpc::GlobalPeerMap& m) { return m.map; });
}

void PeerCenterCostCalculator::end_update() { last_update_ = state_->update_time.load(); }

std::int32_t PeerCenterCostCalculator::calculate_cost(peers::RoutePeerId from, peers::RoutePeerId to) {
  auto reported = [&](peers::RoutePeerId a, peers::RoutePeerId b) -> std::optional<std::int32_t> {
    auto it = snapshot_.find(a);
    if (it == snapshot_.end()) return std::nullopt;
    auto link = it->second.direct_peers.find(b);
    if (link == it->second.direct_peers.end()) return std::nullopt;
    return std::clamp(link->second.latency_ms, kMinLinkLatencyMs, kMaxLinkLatencyMs);
  };
  if (auto c = reported(from, to)) return *c;
  if (auto c = reported(to, from)) return *c;
  return kUnreportedLinkCost;
}

bool PeerCenterCostCalculator::need_update() const { return last_update_ < state_->update_time.load(); }

asio::awaitable<rpc::RpcResult<pb::peer_rpc::ReportPeersResponse>> PeerCenterInstanceService::handle(
    Service::ReportPeers, rpc::BaseController, pb::peer_rpc::ReportPeersRequest) {
  co_return rpc::rpc_error(rpc::RpcError::execution("not implemented"));
}

asio::awaitable<rpc::RpcResult<pb::peer_rpc::GetGlobalPeerMapResponse>> PeerCenterInstanceService::handle(
    Service::GetGlobalPeerMap, rpc::BaseController, pb::peer_rpc::GetGlobalPeerMapRequest) {
  pb::peer_rpc::GetGlobalPeerMapResponse out;
  out.global_peer_map = state_->map.with([](const pb::peer_rpc::GlobalPeerMap& m) { return m.map; });
  out.digest = state_->digest.load();
  co_return out;
}

}  // namespace tessarin::peer_center
