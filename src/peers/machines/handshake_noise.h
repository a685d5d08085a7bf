// One Noise handshake message: a received packet decrypted into its
// message, and a message encrypted into a packet to send.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/log.h"
#include "crypto/noise.h"
#include "peers/core/core_error.h"
#include "proto/codec.h"
#include "tunnel/packet/packet.h"

namespace tessarin::peers {

inline crypto::ByteSpan as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

void log_decode_handshake_message(const tunnel::ZCPacket& packet, tunnel::PacketType expected);

// The packet's payload through the handshake's read step, decoded as M.
template <class M>
CoreResult<M> decode_handshake_message(crypto::NoiseHandshake& hs, const tunnel::ZCPacket& packet,
                                       tunnel::PacketType expected) {
  log_decode_handshake_message(packet, expected);
  auto h = packet.try_peer_manager_header();
  if (!h) return core_error(CoreError::wait_resp("packet without peer manager header"));
  if (h->packet_type() != uint8_t(expected)) {
    return core_error(CoreError::wait_resp(fmt::format("packet type not {}", uint8_t(expected))));
  }
  auto plain = hs.read_message(packet.payload());
  if (!plain) return core_error(CoreError::wait_resp("noise read msg failed: " + plain.error().full_text()));
  auto msg = proto::decode<M>(std::span<const uint8_t>(plain->data(), plain->size()));
  if (!msg) return core_error(CoreError::wait_resp("decode message failed: " + msg.error().text()));
  return std::move(*msg);
}

// Whether sent messages are logged (with their text, at trace).
bool noise_msgs_traced();

// The handshake's next message carrying `plain`, as a packet from `from` to
// `to`. `msg_debug`: the message's text for the trace log.
CoreResult<tunnel::ZCPacket> seal_noise_bytes(crypto::NoiseHandshake& hs, crypto::SecureBytes plain,
                                              tunnel::PacketType type, uint32_t from, uint32_t to,
                                              std::string msg_debug);

// `msg` encoded into the handshake's next message; the encoded plaintext
// is wiped.
template <class M>
CoreResult<tunnel::ZCPacket> seal_noise_msg(crypto::NoiseHandshake& hs, const M& msg, tunnel::PacketType type,
                                            uint32_t from, uint32_t to) {
  crypto::SecureBytes plain(proto::encoded_len(msg));
  proto::encode_raw(M::message_info(), &msg, plain.data());
  return seal_noise_bytes(hs, std::move(plain), type, from, to,
                          noise_msgs_traced() ? proto::debug_text(msg) : std::string());
}

}  // namespace tessarin::peers
