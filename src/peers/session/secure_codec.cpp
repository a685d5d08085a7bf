#include "peers/session/secure_codec.h"

namespace tessarin::peers {
namespace {

using tunnel::PacketType;
using tunnel::PeerFlags;

static_assert(kSessionTailLen <= tunnel::kNicTailRoom, "a seal must fit the tail room of an adapter packet");

std::array<uint8_t, 14> session_aad(const tunnel::PeerManagerHeaderView& h) {
  std::array<uint8_t, 14> aad{};
  store_u32_le(aad.data(), h.from_peer_id());
  store_u32_le(aad.data() + 4, h.to_peer_id());
  aad[8] = h.packet_type();
  aad[9] = h.flags() & PeerFlags::kCompressed;
  store_u32_le(aad.data() + 10, h.len());
  return aad;
}

}  // namespace

bool sealed_at(uint8_t packet_type, SealLayer layer) {
  switch (static_cast<PacketType>(packet_type)) {
    case PacketType::Ping:
    case PacketType::Pong:
      return layer == SealLayer::Hop;
    case PacketType::NoiseHandshakeMsg1:
    case PacketType::NoiseHandshakeMsg2:
    case PacketType::NoiseHandshakeMsg3:
    case PacketType::RelayHandshake:
    case PacketType::RelayHandshakeAck:
      return false;
    case PacketType::ForeignNetworkPacket:
      return layer == SealLayer::Hop;
    default:
      return true;
  }
}

bool hop_seals(const tunnel::PeerManagerHeaderView& h, uint32_t src, uint32_t dst) {
  if (!sealed_at(h.packet_type(), SealLayer::Hop)) return false;
  if (h.packet_type() == uint8_t(PacketType::ForeignNetworkPacket)) return true;
  // A Pong is the Ping turned back: its header keeps the pinger's ids.
  if (h.packet_type() == uint8_t(PacketType::Pong)) return h.from_peer_id() == dst && h.to_peer_id() == src;
  return h.from_peer_id() == src && h.to_peer_id() == dst;
}

Result<void> secure_encrypt(SecureDatagramSession& session, uint32_t src, uint32_t dst,
                            tunnel::ZCPacket& packet, SealLayer layer) {
  auto h = packet.try_peer_manager_header();
  if (!h) return make_error(std::string(to_string(DropReason::MissingHeader)));
  if (h->is_encrypted() || !sealed_at(h->packet_type(), layer)) return {};
  auto aad = session_aad(*h);
  size_t n = packet.payload().size();
  packet.inner().resize(packet.size() + kSessionTailLen);  // within the tail room
  auto payload = packet.mut_payload();
  if (auto r = session.seal(src, dst, aad, payload.first(n), payload.subspan(n)); !r) {
    packet.inner().truncate(packet.size() - kSessionTailLen);
    return r;
  }
  packet.mut_peer_manager_header()->set_encrypted(true);
  return {};
}

Result<void> secure_decrypt(SecureDatagramSession& session, uint32_t src, uint32_t dst,
                            tunnel::ZCPacket& packet) {
  auto h = packet.try_peer_manager_header();
  if (!h) return drop(session.drops(), DropReason::MissingHeader);
  if (!h->is_encrypted()) return {};
  auto payload = packet.mut_payload();
  if (payload.size() < kSessionTailLen) return drop(session.drops(), DropReason::PacketTooShort);
  size_t n = payload.size() - kSessionTailLen;
  if (auto r = session.open(src, dst, session_aad(*h), payload.first(n), payload.subspan(n)); !r) {
    return r;
  }
  packet.inner().truncate(packet.size() - kSessionTailLen);
  packet.mut_peer_manager_header()->set_encrypted(false);
  return {};
}

}  // namespace tessarin::peers
