// Where the instance meets the parts of a node that live in other modules:
// the packet hub, the configured-peer connectors and the peer center. Each
// is an interface so that tests can stand in for one part (a hub whose
// start fails, connectors that only record).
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
#include "peers/manager/peer_manager.h"
#include "peers/map/route_trait.h"
#include "route/peer_route.h"
#include "tunnel/listener_manager.h"

namespace tessarin::instance {

// What the packet hub gives the instance: the adapter's port into the mesh
// and its own start (route opened, receive loop, pipelines, background
// jobs) and clean-up.
class HubSeam {
 public:
  virtual ~HubSeam() = default;
  virtual std::shared_ptr<nic::MeshPort> mesh_port() = 0;
  virtual std::shared_ptr<nic::MeshView> mesh_view() = 0;
  virtual boost::asio::awaitable<Result<void>> start() = 0;
  // Tells the peers that the node goes and empties the packet pipelines;
  // awaited before the instance goes.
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
  // A link or route came back: dead peer URLs are dialled at once.
  virtual void network_changed() {}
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

// Builders of the seams, called during construction once the node context,
// the peer manager and the route exist. An empty builder selects the node's
// own part.
using PeerManagerPtr = std::shared_ptr<peers::PeerManager>;
using RoutePtr = std::shared_ptr<route::PeerRoute>;
struct SeamFactories {
  std::function<std::shared_ptr<HubSeam>(const PeerManagerPtr&, const RoutePtr&)> hub;
  std::function<std::shared_ptr<ConnectorSeam>(const std::shared_ptr<node::GlobalCtx>&, const PeerManagerPtr&,
                                               const RoutePtr&)>
      connectors;
  std::function<std::shared_ptr<PeerCenterSeam>(const std::shared_ptr<node::GlobalCtx>&, const PeerManagerPtr&,
                                                const RoutePtr&)>
      peer_center;
};

// The node's own parts: the peer manager's packet hub, the manual and
// direct connector managers, the peer-center instance.
std::shared_ptr<HubSeam> make_packet_hub(PeerManagerPtr pm, RoutePtr route);
std::shared_ptr<ConnectorSeam> make_connectors(boost::asio::any_io_executor ex, std::shared_ptr<node::GlobalCtx> ctx,
                                               PeerManagerPtr pm, RoutePtr route);
std::shared_ptr<PeerCenterSeam> make_peer_center(boost::asio::any_io_executor ex, std::shared_ptr<node::GlobalCtx> ctx,
                                                 PeerManagerPtr pm, RoutePtr route);
// Hands the tunnels that listeners and hole punching accept to the peer
// manager (held weakly: a late tunnel after the instance went is refused).
std::shared_ptr<tunnel::TunnelConsumer> make_peer_manager_sink(const PeerManagerPtr& pm);

}  // namespace tessarin::instance
