// The two messages of a relay session handshake (Noise IK) as bytes: the
// initiator's msg1 and the responder's msg2, each a protocol-buffer message
// sealed by the handshake. The handshake state is the caller's; nothing
// here does I/O.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "crypto/noise.h"
#include "pb/peer_rpc.pb.h"
#include "peers/machines/handshake_machine.h"
#include "tunnel/packet/packet.h"

namespace tessarin::peers {

Result<std::vector<uint8_t>> write_relay_msg1(crypto::NoiseHandshake& hs, const pb::peer_rpc::RelayNoiseMsg1Pb& msg1);

struct OpenedMsg1 {
  crypto::NoiseHandshake hs;  // the responder, ready to write msg2
  pb::peer_rpc::RelayNoiseMsg1Pb msg1;
};
// A responder over `keys` reads the RelayHandshake packet's msg1.
Result<OpenedMsg1> open_relay_msg1(const tunnel::ZCPacket& packet, const StaticKeypair& keys);
// What identifies one msg1 (`wire`: the sealed bytes): its connection id,
// or without one the initiator's ephemeral key (the first 32 bytes).
std::vector<uint8_t> relay_msg1_identity(const pb::peer_rpc::RelayNoiseMsg1Pb& msg1, std::span<const uint8_t> wire);

// The initiator reads the RelayHandshakeAck packet's msg2.
Result<pb::peer_rpc::RelayNoiseMsg2Pb> read_relay_msg2(crypto::NoiseHandshake& hs, const tunnel::ZCPacket& reply);

}  // namespace tessarin::peers
