// The link map a node fetched from its center, shared by the fetch job, the
// cost calculator installed in the route, and the local read-only service;
// and that calculator.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "async/clock.h"
#include "base/guarded.h"
#include "pb/peer_rpc.pb.h"
#include "peers/map/route_trait.h"
#include "rpc/error.h"

namespace tessarin::peer_center {

// Thread-safety: every member may be used from any thread; the map's lock is
// held only to copy or swap it.
struct GlobalPeerMapState {
  explicit GlobalPeerMapState(async::TimePoint created) : update_time(created) {}

  Guarded<pb::peer_rpc::GlobalPeerMap> map;
  std::atomic<std::uint64_t> digest{0};
  // Last change of the map; starts at the state's creation.
  std::atomic<async::TimePoint> update_time;
};

// Latencies outside these bounds are a peer's error (or malice): a negative
// or zero one would make a link free, a huge one overflow a path's sum.
inline constexpr std::int32_t kMinLinkLatencyMs = 1;
inline constexpr std::int32_t kMaxLinkLatencyMs = 60'000;
// Cost of a link that nobody reported.
inline constexpr std::int32_t kUnreportedLinkCost = 500;

// Link costs for the least-cost route table: the latency that one end
// reported for the link (the `from` end's figure first), clamped; 500 for a
// link nobody reported. Reads a private copy of the map taken when a rebuild
// begins. Owned by the route once installed; used on its task only.
class PeerCenterCostCalculator final : public peers::RouteCostCalculator {
 public:
  explicit PeerCenterCostCalculator(std::shared_ptr<GlobalPeerMapState> state);

  void begin_update() override;
  void end_update() override;
  std::int32_t calculate_cost(peers::RoutePeerId from, peers::RoutePeerId to) override;
  // True once the map changed after the last rebuild (and before the first).
  bool need_update() const override;
  std::string dump() const override { return "All routes have cost 1"; }

 private:
  std::shared_ptr<GlobalPeerMapState> state_;
  decltype(pb::peer_rpc::GlobalPeerMap{}.map) snapshot_;
  async::TimePoint last_update_;
};

// The read-only PeerCenterRpc the management services offer: the fetched map
// with its digest, whatever digest is asked with; reports are refused.
class PeerCenterInstanceService {
 public:
  using Service = pb::peer_rpc::PeerCenterRpc;

  explicit PeerCenterInstanceService(std::shared_ptr<GlobalPeerMapState> state) : state_(std::move(state)) {}

  boost::asio::awaitable<rpc::RpcResult<pb::peer_rpc::ReportPeersResponse>> handle(
      Service::ReportPeers, rpc::BaseController, pb::peer_rpc::ReportPeersRequest);
  boost::asio::awaitable<rpc::RpcResult<pb::peer_rpc::GetGlobalPeerMapResponse>> handle(
      Service::GetGlobalPeerMap, rpc::BaseController, pb::peer_rpc::GetGlobalPeerMapRequest);

 private:
  std::shared_ptr<GlobalPeerMapState> state_;
};

}  // namespace tessarin::peer_center
