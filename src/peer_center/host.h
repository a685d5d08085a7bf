// What the peer center needs of the node context it serves: its directly
// connected peers with their latency, its id and context, its RPC endpoint
// and its routes. One implementation serves the node's own network, another
// each hosted foreign network.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "node/global_ctx.h"
#include "pb/peer_rpc.pb.h"
#include "peers/foreign/foreign_network_entry.h"
#include "peers/manager/peer_manager.h"
#include "peers/map/peer_map.h"
#include "peers/map/route_trait.h"
#include "rpc/client.h"
#include "rpc/registry.h"

namespace tessarin::peer_center {

// Peer id -> latency of its best connection.
using DirectPeers = decltype(pb::peer_rpc::PeerInfoForGlobalMap{}.direct_peers);

// Lifetime: the peer center's jobs hold the host for as long as they run, so
// an implementation holds its node only weakly and answers empty (no peers,
// no routes, no endpoint) once the node is gone.
// Thread-safety: called from the peer center's tasks, possibly at once.
class PeerCenterHost {
 public:
  virtual ~PeerCenterHost() = default;
  // Peers with at least one connection (see direct_peer_info).
  virtual boost::asio::awaitable<DirectPeers> list_direct_peers() = 0;
  virtual std::uint32_t my_peer_id() const = 0;
  virtual std::shared_ptr<node::GlobalCtx> global_ctx() const = 0;
  // The RPC endpoint's service registry; null once the endpoint is gone.
  virtual std::shared_ptr<rpc::ServiceRegistry> rpc_registry() = 0;
  // A stub calling `domain_name`'s services on `peer` from this node; none
  // once the endpoint is gone.
  virtual std::optional<rpc::RpcClientStub> rpc_client_for(std::uint32_t peer, std::string domain_name) = 0;
  // One entry per peer the route reaches.
  virtual boost::asio::awaitable<std::vector<peers::RouteEntry>> list_routes() = 0;
};

// A peer's report entry from its connections: the smallest latency among
// those that carry statistics, in whole milliseconds (low 32 bits of the
// microseconds, divided), at least 1. None when no connection has any.
std::optional<pb::peer_rpc::DirectConnectedPeerInfo> direct_peer_info(const std::vector<peers::PeerConnInfo>& conns);

// Every peer of `map` with a connection, as direct_peer_info gives it.
DirectPeers collect_direct_peers(const peers::PeerMap& map);

// Over the node's own network: its packet hub and its route.
std::shared_ptr<PeerCenterHost> hub_peer_center_host(std::weak_ptr<node::GlobalCtx> ctx,
                                                     const std::shared_ptr<peers::PeerManager>& pm,
                                                     std::weak_ptr<peers::RouteTrait> route);
// Over a hosted foreign network: the entry's peer map, context, RPC
// endpoint and route (the first of its peer map). Holds the entry weakly.
std::shared_ptr<PeerCenterHost> foreign_entry_peer_center_host(
    const std::shared_ptr<peers::ForeignNetworkEntry>& entry);

}  // namespace tessarin::peer_center
