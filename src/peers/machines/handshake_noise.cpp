#include "peers/machines/handshake_noise.h"

namespace tessarin::peers {

TESSARIN_LOGGER("tessarin::peers::peer_conn")

void log_decode_handshake_message(const tunnel::ZCPacket& packet, tunnel::PacketType expected) {
  // A hex dump of what anyone may send: trace only.
  if (logger().should_log(spdlog::level::trace)) {
    logger().trace("decode_handshake_message: {}, expected_pkt_type: {}", packet.debug_string(), uint8_t(expected));
  }
}

bool noise_msgs_traced() { return logger().should_log(spdlog::level::trace); }

CoreResult<tunnel::ZCPacket> seal_noise_bytes(crypto::NoiseHandshake& hs, crypto::SecureBytes plain,
                                              tunnel::PacketType type, uint32_t from, uint32_t to,
                                              std::string msg_debug) {
  // The message's text, while the other side may be anyone: trace only.
  logger().trace("send noise msg: {}, packet_type: {}, from: {}, to: {}", msg_debug, uint8_t(type), from, to);
  auto cipher = hs.write_message(crypto::ByteSpan(plain.data(), plain.size()));
  if (!cipher) return core_error(CoreError::wait_resp("noise write msg1 failed: " + cipher.error().full_text()));
  auto packet = tunnel::ZCPacket::new_with_payload(*cipher);
  packet.fill_peer_manager_hdr(from, to, type);
  return packet;
}

}  // namespace tessarin::peers
