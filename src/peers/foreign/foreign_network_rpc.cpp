#include "peers/foreign/foreign_network_rpc.h"

#include "base/log.h"
#include "peers/hub/hub_rpc.h"

TESSARIN_LOGGER("tessarin::peers::foreign_network_manager")

namespace tessarin::peers {
namespace asio = boost::asio;

ForeignNetworkRpcTransport::ForeignNetworkRpcTransport(std::weak_ptr<PeerMap> peer_map, RpcPacketChan chan,
                                                       uint32_t my_peer_id)
    : peer_map_(std::move(peer_map)), chan_(std::move(chan)), my_peer_id_(my_peer_id) {}

ForeignNetworkRpcTransport::~ForeignNetworkRpcTransport() {
  logger().debug("drop rpc transport for foreign network manager, my_peer_id: {}", my_peer_id_);
}

asio::awaitable<Result<void>> ForeignNetworkRpcTransport::send(tunnel::ZCPacket packet, std::uint32_t dst) {
  logger().debug("foreign network manager send rpc to peer: {}", dst);
  auto map = peer_map_.lock();
  if (!map) co_return make_error("peer map is gone");
  // Addressed to the map's own id, the packet re-enters the network's packet
  // loop, which routes it by its header like any other packet there.
  auto r = co_await map->send_msg_directly(std::move(packet), my_peer_id_);
  if (!r) co_return std::unexpected(r.error().to_error());
  co_return Result<void>{};
}

asio::awaitable<Result<tunnel::ZCPacket>> ForeignNetworkRpcTransport::recv() {
  auto guard = co_await recv_mu_.lock();
  auto r = co_await chan_->recv();
  if (!r) co_return std::unexpected(CoreError(CoreErrorKind::Unknown, "").to_error());
  logger().trace("recv rpc packet in foreign network manager rpc transport");
  co_return std::move(*r);
}

InstanceIdResolver make_foreign_instance_id_resolver(std::weak_ptr<PeerMap> peer_map) {
  return make_instance_id_resolver(std::move(peer_map));
}

}  // namespace tessarin::peers
