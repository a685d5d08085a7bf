// The packet hub's side of the peer RPC layer: the transport that sends RPC
// packets through the hub's router (which picks the path and the seal) and
// hands the RPC packets that reach this node to the RPC manager; and the
// peer instance-id look-up for the traffic metrics.
//
// Lifetime: shared by the peer manager and its RPC manager; holds the hub
// only weakly.
// Thread-safety: send may run from many tasks; recv serialises its callers.
#pragma once

#include <memory>

#include "async/mutex.h"
#include "peers/hub/packet_hub.h"
#include "rpc/bidirect.h"

namespace tessarin::peers {

class HubRpcTransport final : public rpc::PeerRpcTransport {
 public:
  HubRpcTransport(std::weak_ptr<PacketHub> hub, RpcPacketChan chan, uint32_t my_peer_id);

  std::uint32_t my_peer_id() const override { return my_peer_id_; }
  // Through the hub's router: RPC out.
  boost::asio::awaitable<Result<void>> send(tunnel::ZCPacket packet, std::uint32_t dst_peer_id) override;
  boost::asio::awaitable<Result<tunnel::ZCPacket>> recv() override;

 private:
  const std::weak_ptr<PacketHub> hub_;
  const RpcPacketChan chan_;
  const uint32_t my_peer_id_;
  async::AsyncMutex recv_mu_;
};

// Peer id -> its instance id in UUID text form, from the route's record;
// none without a route, a record or a non-zero id.
InstanceIdResolver make_instance_id_resolver(std::weak_ptr<PeerMap> peer_map);

}  // namespace tessarin::peers
