#include "peers/relay/relay_messages.h"

#include <algorithm>

#include "crypto/labels.h"
#include "peers/machines/handshake_noise.h"
#include "proto/codec.h"

namespace tessarin::peers {
namespace pr = pb::peer_rpc;

Result<std::vector<uint8_t>> write_relay_msg1(crypto::NoiseHandshake& hs, const pr::RelayNoiseMsg1Pb& msg1) {
  crypto::SecureBytes plain(proto::encoded_len(msg1));
  proto::encode_raw(pr::RelayNoiseMsg1Pb::message_info(), &msg1, plain.data());
  auto wire = hs.write_message(crypto::ByteSpan(plain.data(), plain.size()));
  if (!wire) return make_error("noise write msg1 failed: " + wire.error().full_text());
  return std::move(*wire);
}

Result<OpenedMsg1> open_relay_msg1(const tunnel::ZCPacket& packet, const StaticKeypair& keys) {
  auto hs = crypto::NoiseHandshake::responder(crypto::NoisePattern::IK, as_bytes(crypto::kNoiseIkPrologue),
                                              keys.private_key);
  if (!hs) return make_error("build responder failed: " + hs.error().full_text());
  auto h = packet.try_peer_manager_header();
  if (!h) return make_error("packet without peer manager header");
  if (h->packet_type() != uint8_t(tunnel::PacketType::RelayHandshake)) return make_error("packet type mismatch");
  auto plain = hs->read_message(packet.payload());
  if (!plain) return make_error("noise read msg failed: " + plain.error().full_text());
  auto msg1 = proto::decode<pr::RelayNoiseMsg1Pb>(std::span<const uint8_t>(plain->data(), plain->size()));
  if (!msg1) return make_error("decode message failed: " + msg1.error().text());
  return OpenedMsg1{std::move(*hs), std::move(*msg1)};
}

std::vector<uint8_t> relay_msg1_identity(const pr::RelayNoiseMsg1Pb& msg1, std::span<const uint8_t> wire) {
  std::vector<uint8_t> id;
  if (msg1.a_conn_id) {
    id.push_back(1);
    for (uint32_t w : {msg1.a_conn_id->part1, msg1.a_conn_id->part2, msg1.a_conn_id->part3, msg1.a_conn_id->part4}) {
      for (int shift = 24; shift >= 0; shift -= 8) id.push_back(uint8_t(w >> shift));
    }
  } else {
    id.push_back(2);
    id.insert(id.end(), wire.begin(), wire.begin() + std::min<size_t>(32, wire.size()));
  }
  return id;
}

Result<pr::RelayNoiseMsg2Pb> read_relay_msg2(crypto::NoiseHandshake& hs, const tunnel::ZCPacket& reply) {
  auto h = reply.try_peer_manager_header();
  if (!h || h->packet_type() != uint8_t(tunnel::PacketType::RelayHandshakeAck)) {
    return make_error("packet type mismatch");
  }
  auto plain = hs.read_message(reply.payload());
  if (!plain) return make_error("noise read msg failed: " + plain.error().full_text());
  auto msg2 = proto::decode<pr::RelayNoiseMsg2Pb>(std::span<const uint8_t>(plain->data(), plain->size()));
  if (!msg2) return make_error("decode message failed: " + msg2.error().text());
  return std::move(*msg2);
}

}  // namespace tessarin::peers
