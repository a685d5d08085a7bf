// The adapter's side of the packet hub: IP packets from the host go straight
// into the hub's send path, and the hub delivers the packets for the host
// into the adapter's outbox.
//
// Lifetime: holds the hub weakly, as the adapter's tasks may outlive the
// node's parts by a step while they unwind; its calls then fail or end.
// Thread-safety: as MeshPort.
#pragma once

#include <memory>

#include "nic/mesh_port.h"
#include "peers/hub/packet_hub.h"

namespace tessarin::peers {

class AdapterPort final : public nic::MeshPort {
 public:
  AdapterPort(std::weak_ptr<PacketHub> hub, std::shared_ptr<nic::AdapterOutbox> outbox)
      : hub_(std::move(hub)), outbox_(std::move(outbox)) {}

  boost::asio::awaitable<Result<void>> send_ip_packet(tunnel::ZCPacket packet, boost::asio::ip::address dst,
                                                      bool from_own_address) override;
  bool carries_whole(const boost::asio::ip::address& dst) override;
  boost::asio::awaitable<Result<void>> send_super_packet(tunnel::ZCPacket packet, boost::asio::ip::address dst,
                                                         bool from_own_address) override;
  std::shared_ptr<nic::AdapterOutbox> adapter_outbox() override { return outbox_; }

 private:
  boost::asio::awaitable<Result<void>> send(tunnel::ZCPacket packet, boost::asio::ip::address dst,
                                            bool from_own_address, tunnel::PacketType type);

  const std::weak_ptr<PacketHub> hub_;
  const std::shared_ptr<nic::AdapterOutbox> outbox_;
};

}  // namespace tessarin::peers
