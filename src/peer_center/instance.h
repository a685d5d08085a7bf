// The peer center of one node context: serves PeerCenterRpc for its network,
// and runs two jobs against the network's center (the smallest peer id that
// is not a public server): one reports this node's direct links with their
// latency, the other fetches the whole link map by digest. The fetched map
// feeds the cost calculator of the least-cost route table.
//
//   PeerCenterInstance pc(ex, host);
//   pc.init();                                        // server and jobs
//   route->set_route_cost_fn(pc.get_cost_calculator());
//   ...
//   pc.stop();
//
// Lifetime: the jobs are owned by the instance (stop() or destruction ends
// them) and hold the host, never the instance. Thread-safety: every member
// may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio.hpp>

#include "async/mutex.h"
#include "async/task_set.h"
#include "base/error.h"
#include "base/guarded.h"
#include "peer_center/global_map.h"
#include "peer_center/host.h"
#include "peer_center/server.h"

namespace tessarin::peer_center {

inline constexpr std::chrono::seconds kNoCenterRetry{1};
inline constexpr std::chrono::seconds kReportInterval{5};
inline constexpr std::chrono::seconds kReportRefresh{60};
inline constexpr std::chrono::seconds kFetchInterval{15};
inline constexpr std::chrono::seconds kFetchRetry{10};
// A map unchanged for longer is fetched whole again.
inline constexpr std::chrono::seconds kFetchFullAfter{120};

class PeerCenterInstance {
 public:
  // `ex`: the node's runtime, where the server and the jobs run.
  PeerCenterInstance(boost::asio::any_io_executor ex, std::shared_ptr<PeerCenterHost> host,
                     PeerCenterLimits limits = {});
  ~PeerCenterInstance();
  PeerCenterInstance(const PeerCenterInstance&) = delete;
  PeerCenterInstance& operator=(const PeerCenterInstance&) = delete;

  // Registers the server under the network name and starts the fetch job,
  // then the report job. Fails when the RPC endpoint is gone, or when
  // started before or after stop().
  Result<void> init();
  // Ends the jobs and the server and unregisters the server. Idempotent.
  void stop();

  // For the route service, which owns it from then on.
  std::unique_ptr<peers::RouteCostCalculator> get_cost_calculator() const;
  // The read-only service for the management API.
  std::shared_ptr<PeerCenterInstanceService> get_rpc_service() const;

  const std::shared_ptr<GlobalPeerMapState>& global_peer_map() const { return state_; }
  const std::shared_ptr<PeerCenterServer>& server() const { return server_; }

 private:
  const std::shared_ptr<PeerCenterHost> host_;
  const std::uint32_t my_peer_id_;
  const std::string network_name_;
  const std::shared_ptr<async::Clock> clock_;
  const std::shared_ptr<GlobalPeerMapState> state_;
  // Held by a job for a whole run, so a report and a fetch never overlap.
  const std::shared_ptr<async::AsyncMutex> lock_ = std::make_shared<async::AsyncMutex>();
  const std::shared_ptr<PeerCenterServer> server_;
  Guarded<std::weak_ptr<rpc::ServiceRegistry>> registry_;  // where the server is registered
  std::atomic<bool> started_{false};
  async::TaskSet tasks_;
};

// The network's center as this node sees it: the smallest id among its own
// and those of the routes that are not public servers; none without routes.
boost::asio::awaitable<std::optional<std::uint32_t>> select_center_peer(PeerCenterHost& host);

}  // namespace tessarin::peer_center
