// The packet hub's side of the peer RPC layer: the transport that sends RPC
// packets straight to a neighbour (encrypted with the node's cipher unless
// the peer is a public server of another network, or secure mode seals per
// connection) and hands the RPC packets that reach this node to the RPC
// manager; and the peer instance-id look-up for the traffic metrics.
//
// Lifetime: shared by the peer manager and its RPC manager; holds the peer
// map only weakly.
// Thread-safety: send may run from many tasks; recv serialises its callers.
#pragma once

#include <memory>

#include "async/mutex.h"
#include "peers/foreign_network.h"
#include "peers/packet_cipher.h"
#include "peers/packet_pipeline.h"
#include "peers/peer_map.h"
#include "peers/relay_peer_map.h"
#include "peers/traffic_metrics.h"
#include "rpc/bidirect.h"

namespace tessarin::peers {

class HubRpcTransport final : public rpc::PeerRpcTransport {
 public:
  HubRpcTransport(std::weak_ptr<PeerMap> peer_map, std::shared_ptr<PacketCipher> encryptor, RpcPacketChan chan,
                  uint32_t my_peer_id, bool secure_mode,
                  std::shared_ptr<ForeignNetworkClient> foreign_client = nullptr,
                  std::weak_ptr<RelayPeerMap> relay = {});

  std::uint32_t my_peer_id() const override { return my_peer_id_; }
  boost::asio::awaitable<Result<void>> send(tunnel::ZCPacket packet, std::uint32_t dst_peer_id) override;
  boost::asio::awaitable<Result<tunnel::ZCPacket>> recv() override;

  // The send path's choice, for `dst` as the peer map sees it now.
  bool should_encrypt(const PeerMap& map, uint32_t dst) const;

 private:
  const std::weak_ptr<PeerMap> peer_map_;
  const std::shared_ptr<PacketCipher> encryptor_;
  const RpcPacketChan chan_;
  const uint32_t my_peer_id_;
  const bool secure_mode_;
  const std::shared_ptr<ForeignNetworkClient> foreign_client_;
  // Seals RPC to peers that are not neighbours, in secure mode.
  const std::weak_ptr<RelayPeerMap> relay_;
  async::AsyncMutex recv_mu_;
};

// Peer id -> its instance id in UUID text form, from the route's record;
// none without a route, a record or a non-zero id.
InstanceIdResolver make_instance_id_resolver(std::weak_ptr<PeerMap> peer_map);

}  // namespace tessarin::peers
