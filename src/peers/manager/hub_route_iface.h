// What the route service asks of the packet hub: the node's neighbours,
// what their connections pinned, closing a peer, and the foreign networks
// this node hosts. Holds only weak references: once the hub's parts are
// gone every answer is empty.
// Thread-safety: any task of the route may call any member.
#pragma once

#include <memory>

#include "base/time_source.h"
#include "peers/map/foreign_network.h"
#include "peers/map/peer_map.h"
#include "peers/map/route_trait.h"

namespace tessarin::peers {

class HubRouteInterface final : public RouteInterface {
 public:
  HubRouteInterface(std::weak_ptr<PeerMap> peer_map, std::weak_ptr<ForeignNetworkClient> foreign_client,
                    std::weak_ptr<ForeignNetworkHost> foreign_host, uint32_t my_peer_id,
                    std::shared_ptr<const TimeSource> clock);

  boost::asio::awaitable<std::vector<RoutePeerId>> list_peers() override;
  RoutePeerId my_peer_id() const override { return my_peer_id_; }
  bool need_periodic_requery_peers() const override { return false; }
  boost::asio::awaitable<void> close_peer(RoutePeerId peer) override;
  boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>> get_peer_pinned_key(RoutePeerId peer) override;
  boost::asio::awaitable<std::uint32_t> get_peer_identity_type(RoutePeerId peer) override;
  boost::asio::awaitable<ForeignNetworkRouteMap> list_foreign_network_route_infos() override;

 private:
  const std::weak_ptr<PeerMap> peer_map_;
  const std::weak_ptr<ForeignNetworkClient> foreign_client_;
  const std::weak_ptr<ForeignNetworkHost> foreign_host_;
  const uint32_t my_peer_id_;
  const std::shared_ptr<const TimeSource> clock_;  // wall time for records without their own
};

}  // namespace tessarin::peers
