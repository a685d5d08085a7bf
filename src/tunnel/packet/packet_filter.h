// The packet hub's checks on a Data packet (peer header filled, IP packet
// as payload), as the ACL answers them (node::AclFilter implements it):
// false drops it. Outbound packets are judged once their destination peer
// is known. Everything passes until the filter has rules.
#pragma once

#include <cstdint>

#include "tunnel/packet/packet.h"

namespace tessarin::tunnel {

class PacketFilter {
 public:
  virtual ~PacketFilter() = default;
  virtual bool pass_inbound(const ZCPacket& /*packet*/) { return true; }
  virtual bool pass_outbound(const ZCPacket& /*packet*/, uint32_t /*dst_peer_id*/) { return true; }
};

}  // namespace tessarin::tunnel
