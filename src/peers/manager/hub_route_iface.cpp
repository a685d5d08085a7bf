#include "peers/manager/hub_route_iface.h"

namespace tessarin::peers {
namespace asio = boost::asio;

HubRouteInterface::HubRouteInterface(std::weak_ptr<PeerMap> peer_map, std::weak_ptr<ForeignNetworkClient> foreign_client,
                                     std::weak_ptr<ForeignNetworkHost> foreign_host, uint32_t my_peer_id,
                                     std::shared_ptr<const TimeSource> clock)
    : peer_map_(std::move(peer_map)), foreign_client_(std::move(foreign_client)),
      foreign_host_(std::move(foreign_host)), my_peer_id_(my_peer_id), clock_(std::move(clock)) {}

asio::awaitable<std::vector<RoutePeerId>> HubRouteInterface::list_peers() {
  std::vector<RoutePeerId> out;
  auto map = peer_map_.lock();
  if (!map) co_return out;
  // A node without a foreign-network client has nothing to list there.
  if (auto fc = foreign_client_.lock()) out = fc->list_peers();
  for (uint32_t id : map->list_peers()) {
    if (map->open_conn_count(id) > 0) out.push_back(id);
  }
  co_return out;
}

asio::awaitable<void> HubRouteInterface::close_peer(RoutePeerId peer) {
  if (auto map = peer_map_.lock()) map->close_peer(peer);
  if (auto fc = foreign_client_.lock()) fc->close_peer(peer);
  co_return;
}

asio::awaitable<std::optional<std::vector<std::uint8_t>>> HubRouteInterface::get_peer_pinned_key(RoutePeerId peer) {
  auto map = peer_map_.lock();
  if (!map) co_return std::nullopt;
  auto p = map->get_peer_by_id(peer);
  if (!p) co_return std::nullopt;
  co_return p->pinned_public_key();
}

asio::awaitable<std::uint32_t> HubRouteInterface::get_peer_identity_type(RoutePeerId peer) {
  auto map = peer_map_.lock();
  if (!map) co_return kUnknownPeerKind;
  auto p = map->get_peer_by_id(peer);
  if (!p) co_return kUnknownPeerKind;
  auto kind = p->pinned_identity_type();
  co_return kind ? static_cast<std::uint32_t>(*kind) : kUnknownPeerKind;
}

asio::awaitable<ForeignNetworkRouteMap> HubRouteInterface::list_foreign_network_route_infos() {
  ForeignNetworkRouteMap out;
  auto host = foreign_host_.lock();
  if (!host) co_return out;
  for (auto& n : host->list_hosted_networks()) {
    if (n.peer_ids.empty() || !n.announced) continue;
    pb::peer_rpc::ForeignNetworkRouteInfoKey key;
    key.peer_id = my_peer_id_;
    key.network_name = n.name;
    pb::peer_rpc::ForeignNetworkRouteInfoEntry e;
    e.foreign_peer_ids = std::move(n.peer_ids);
    e.last_update = pb::google::protobuf::Timestamp{.seconds = n.last_update_unix.value_or(async::unix_seconds(*clock_)), .nanos = 0};
    e.version = 0;
    // Never the digest itself: it admits peers at a relay without the secret.
    e.network_secret_digest = std::move(n.route_tag);
    e.my_peer_id_for_this_network = n.my_peer_id;
    out.insert_or_assign(std::move(key), std::move(e));
  }
  co_return out;
}

}  // namespace tessarin::peers
