// The adapter's side of the packet hub: IP packets from the host go straight
// into the hub's send path, and the packets the hub delivers to the host
// come off its adapter channel.
//
// Lifetime: holds the hub weakly, as the adapter's tasks may outlive the
// node's parts by a step while they unwind; its calls then fail or end.
// Thread-safety: as MeshPort (one receiver at a time).
#pragma once

#include <memory>

#include "nic/mesh_port.h"
#include "peers/packet_hub.h"

namespace tessarin::peers {

class AdapterPort final : public nic::MeshPort {
 public:
  AdapterPort(std::weak_ptr<PacketHub> hub, NicChan chan) : hub_(std::move(hub)), chan_(std::move(chan)) {}

  boost::asio::awaitable<Result<void>> send_ip_packet(tunnel::ZCPacket packet, boost::asio::ip::address dst,
                                                      bool from_own_address) override;
  bool carries_whole(const boost::asio::ip::address& dst) override;
  boost::asio::awaitable<Result<void>> send_super_packet(tunnel::ZCPacket packet, boost::asio::ip::address dst,
                                                         bool from_own_address) override;
  boost::asio::awaitable<std::optional<tunnel::ZCPacket>> recv_for_nic() override;
  std::optional<tunnel::ZCPacket> try_recv_for_nic() override;

 private:
  boost::asio::awaitable<Result<void>> send(tunnel::ZCPacket packet, boost::asio::ip::address dst,
                                            bool from_own_address, tunnel::PacketType type);

  const std::weak_ptr<PacketHub> hub_;
  const NicChan chan_;
};

}  // namespace tessarin::peers
