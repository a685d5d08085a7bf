// Where the parts of a node that live in other modules plug into the
// instance: the packet hub's start and transports, the configured-peer
// connectors and the peer center. Each has a stand-in here that keeps the
// node consistent without the part: the hub's stand-in delivers nothing and
// drops what the adapter sends, the connector stand-in only keeps the URL
// set, the peer center's does nothing.
//
// Lifetime: the instance owns its seams and stops them before its members
// go. Thread-safety: called from the node's runtime only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "base/url.h"
#include "nic/mesh_port.h"
#include "node/global_ctx.h"
#include "peers/peer_manager.h"
#include "peers/route_trait.h"
#include "rpc/bidirect.h"

namespace tessarin::instance {

// What the packet hub gives the instance: the RPC transport of the peer
// RPC endpoint, the adapter's port into the mesh, the route interface the
// route service is opened with, and its own start and clean-up.
class HubSeam {
 public:
  virtual ~HubSeam() = default;
  virtual std::shared_ptr<rpc::PeerRpcTransport> rpc_transport() = 0;
  virtual std::shared_ptr<nic::MeshPort> mesh_port() = 0;
  virtual std::shared_ptr<nic::MeshView> mesh_view() = 0;
  virtual std::shared_ptr<peers::RouteInterface> route_interface() = 0;
  // The hub's own start: receive loop, pipelines, background jobs.
  virtual boost::asio::awaitable<Result<void>> start() = 0;
  // Empties the packet pipelines; awaited before the instance goes.
  virtual boost::asio::awaitable<void> clear_resources() = 0;
  virtual void stop() = 0;
};

// Connection state of one configured peer URL, as management lists it.
struct ConnectorState {
  Url url;
  std::string status;  // "Connected", "Disconnected", "Connecting"
};

// The manual connector manager: the peer URLs the node keeps dialling.
class ConnectorSeam {
 public:
  virtual ~ConnectorSeam() = default;
  virtual boost::asio::awaitable<Result<void>> add_connector_by_url(const Url& url) = 0;
  virtual void add_connector(const Url& url) = 0;
  // Fails with "Not found" when no listed connector has exactly this text.
  virtual boost::asio::awaitable<Result<void>> remove_connector(const Url& url) = 0;
  virtual boost::asio::awaitable<std::vector<ConnectorState>> list_connectors() = 0;
  virtual void stop() = 0;
};

// The peer-center client: its start and the route-cost calculator it gives
// the route service (null: the route keeps its own costs).
class PeerCenterSeam {
 public:
  virtual ~PeerCenterSeam() = default;
  virtual boost::asio::awaitable<void> init() = 0;
  virtual std::unique_ptr<peers::RouteCostCalculator> route_cost_calculator() = 0;
  virtual void stop() = 0;
};

// Builders of the seams, called during construction once the node context
// and the peer manager exist. An empty builder selects the stand-in.
struct SeamFactories {
  std::function<std::shared_ptr<HubSeam>(boost::asio::any_io_executor, const std::shared_ptr<node::GlobalCtx>&,
                                         const std::shared_ptr<peers::PeerManager>&, peers::PacketRecvChan)>
      hub;
  std::function<std::shared_ptr<ConnectorSeam>(const std::shared_ptr<node::GlobalCtx>&,
                                               const std::shared_ptr<peers::PeerManager>&)>
      connectors;
  std::function<std::shared_ptr<PeerCenterSeam>(const std::shared_ptr<node::GlobalCtx>&,
                                                const std::shared_ptr<peers::PeerManager>&)>
      peer_center;
};

// The stand-ins. The idle hub drains `received` (what the connections hand
// the hub) and drops it. The URL-set connectors dial each tcp or udp URL
// again whenever the peer map holds no live connection dialled to it.
std::shared_ptr<HubSeam> make_idle_hub(boost::asio::any_io_executor ex, uint32_t my_peer_id,
                                       peers::PacketRecvChan received);
std::shared_ptr<ConnectorSeam> make_url_set_connectors(boost::asio::any_io_executor ex,
                                                       std::shared_ptr<node::GlobalCtx> ctx,
                                                       std::shared_ptr<peers::PeerManager> pm);
std::shared_ptr<PeerCenterSeam> make_idle_peer_center();

}  // namespace tessarin::instance
