// The RPC transport of one hosted foreign network: RPC packets leave through
// the network's own packet loop (which routes them like any packet of that
// network) and arrive from it on the entry's RPC channel; and the peer
// instance-id look-up for the entry's traffic metrics.
//
// Lifetime: owned by the entry's RPC manager; holds the peer map only weakly,
// so it never keeps a removed network alive.
// Thread-safety: send may run from many tasks; recv serialises its callers.
#pragma once

#include <memory>

#include "async/mutex.h"
#include "peers/hub/packet_pipeline.h"
#include "peers/map/peer_map.h"
#include "peers/map/traffic_metrics.h"
#include "rpc/bidirect.h"

namespace tessarin::peers {

class ForeignNetworkRpcTransport final : public rpc::PeerRpcTransport {
 public:
  ForeignNetworkRpcTransport(std::weak_ptr<PeerMap> peer_map, RpcPacketChan chan, uint32_t my_peer_id);
  ~ForeignNetworkRpcTransport() override;

  std::uint32_t my_peer_id() const override { return my_peer_id_; }
  boost::asio::awaitable<Result<void>> send(tunnel::ZCPacket packet, std::uint32_t dst_peer_id) override;
  boost::asio::awaitable<Result<tunnel::ZCPacket>> recv() override;

 private:
  const std::weak_ptr<PeerMap> peer_map_;
  const RpcPacketChan chan_;
  const uint32_t my_peer_id_;
  async::AsyncMutex recv_mu_;
};

// Peer id -> instance id text from the hosted network's route record.
InstanceIdResolver make_foreign_instance_id_resolver(std::weak_ptr<PeerMap> peer_map);

}  // namespace tessarin::peers
