#include "tunnel/packet/packet.h"

#include <fmt/format.h>

#include "base/error.h"
#include "base/escape.h"
#include "base/log.h"
#include "base/utf8.h"

TESSARIN_LOGGER("tessarin::tunnel::packet")

namespace tessarin::tunnel {

std::string_view to_string(ZCPacketType t) {
  switch (t) {
    case ZCPacketType::TCP: return "TCP";
    case ZCPacketType::UDP: return "UDP";
    case ZCPacketType::WG: return "WG";
    case ZCPacketType::NIC: return "NIC";
    case ZCPacketType::DummyTunnel: return "DummyTunnel";
  }
  return "Unknown";
}

std::string to_string(PacketType t) {
  static constexpr std::string_view kNames[] = {
      "Invalid", "Data", "HandShake", "RoutePacket", "Ping", "Pong", "TaRpc", "Route",
      "RpcReq", "RpcResp", "ForeignNetworkPacket", "KcpSrc", "KcpDst", "NoiseHandshakeMsg1",
      "NoiseHandshakeMsg2", "NoiseHandshakeMsg3", "QuicSrc", "QuicDst", "DataWithKcpSrcModified",
      "DataWithQuicSrcModified", "RelayHandshake", "RelayHandshakeAck", "DataGso"};
  auto v = size_t(t);
  if (v < std::size(kNames)) return std::string(kNames[v]);
  return fmt::format("Unknown({})", v);
}

std::string PeerManagerHeaderView::debug_string() const {
  return fmt::format(
      "PeerManagerHeader {{ from_peer_id: U32({}), to_peer_id: U32({}), packet_type: {}, flags: {}, "
      "forward_counter: {}, reserved: {}, len: U32({}) }}",
      from_peer_id(), to_peer_id(), packet_type(), flags(), forward_counter(), reserved(), len());
}

void PeerManagerHeaderMut::retype_data_packet(PacketType modified) {
  if (packet_type() != uint8_t(PacketType::Data)) fatal("only a Data packet can be re-typed");
  set_packet_type(modified);
}

std::optional<std::string_view> ForeignNetworkPacketHeaderView::get_network_name(
    std::span<const uint8_t> payload) const {
  size_t begin = net_name_offset(), end = begin + net_name_len();
  if (end > payload.size()) return std::nullopt;
  std::string_view name(reinterpret_cast<const char*>(payload.data()) + begin, end - begin);
  if (!valid_utf8(name)) return std::nullopt;
  return name;
}

ZCPacket ZCPacket::new_nic_packet() { return ZCPacket(BytesMut(), ZCPacketType::NIC); }

ZCPacket ZCPacket::new_with_payload_len(size_t payload_len) {
  BytesMut buf = BytesMut::with_capacity(kNicHeadRoom + payload_len + kPacketTailRoom);
  buf.resize(kNicHeadRoom + payload_len);  // zero-filled: head room and header start clean
  return ZCPacket(std::move(buf), ZCPacketType::NIC);
}

ZCPacket ZCPacket::new_with_payload(std::span<const uint8_t> payload) {
  BytesMut buf = BytesMut::with_capacity(kNicHeadRoom + payload.size() + kPacketTailRoom);
  buf.resize(kNicHeadRoom);
  buf.extend(payload);
  return ZCPacket(std::move(buf), ZCPacketType::NIC);
}

ZCPacket ZCPacket::new_for_foreign_network(std::string_view net_name, uint32_t dst_peer_id,
                                           const ZCPacket& carried) {
  auto inner = carried.tunnel_payload();
  if (net_name.size() > 0xffff - kForeignNetworkPacketHeaderSize) fatal("foreign network name too long");
  const size_t len = kForeignNetworkPacketHeaderSize + net_name.size() + inner.size();
  ZCPacket p = new_with_payload_len(len);
  auto payload = p.mut_payload();
  store_u16_le(payload.data(), uint16_t(kForeignNetworkPacketHeaderSize + net_name.size()));
  store_u32_le(payload.data() + 2, dst_peer_id);
  store_u16_le(payload.data() + 6, uint16_t(kForeignNetworkPacketHeaderSize));
  store_u16_le(payload.data() + 8, uint16_t(net_name.size()));
  std::memcpy(payload.data() + kForeignNetworkPacketHeaderSize, net_name.data(), net_name.size());
  if (!inner.empty())
    std::memcpy(payload.data() + kForeignNetworkPacketHeaderSize + net_name.size(), inner.data(), inner.size());
  auto hdr = *p.mut_peer_manager_header();
  hdr.set_from_peer_id(0);
  hdr.set_to_peer_id(0);
  hdr.set_packet_type(PacketType::ForeignNetworkPacket);
  hdr.set_len(uint32_t(len));
  return p;
}

void ZCPacket::fill_peer_manager_hdr(uint32_t from_peer_id, uint32_t to_peer_id, PacketType type) {
  auto hdr = mut_peer_manager_header();
  if (!hdr) fatal("no room for the peer manager header");
  hdr->set_from_peer_id(from_peer_id);
  hdr->set_to_peer_id(to_peer_id);
  hdr->set_packet_type(type);
  hdr->set_flags(0);
  hdr->set_forward_counter(1);
  hdr->set_len(uint32_t(inner_.size() - offsets().payload_offset));
}

std::optional<std::span<const uint8_t>> ZCPacket::header_bytes(size_t offset, size_t n) const {
  if (offset == kAbsentOffset || inner_.size() < offset + n) return std::nullopt;
  return std::span<const uint8_t>(inner_.data() + offset, n);
}

std::optional<std::span<uint8_t>> ZCPacket::mut_header_bytes(size_t offset, size_t n) {
  if (offset == kAbsentOffset || inner_.size() < offset + n) return std::nullopt;
  return std::span<uint8_t>(inner_.data() + offset, n);
}

std::optional<PeerManagerHeaderView> ZCPacket::try_peer_manager_header() const {
  auto b = header_bytes(offsets().peer_manager_header_offset, kPeerManagerHeaderSize);
  if (!b) return std::nullopt;
  return PeerManagerHeaderView(b->data());
}

std::optional<PeerManagerHeaderMut> ZCPacket::mut_peer_manager_header() {
  auto b = mut_header_bytes(offsets().peer_manager_header_offset, kPeerManagerHeaderSize);
  if (!b) return std::nullopt;
  return PeerManagerHeaderMut(b->data());
}

std::span<const uint8_t> ZCPacket::payload() const {
  size_t off = offsets().payload_offset;
  if (inner_.size() < off) fatal("packet shorter than its payload offset");
  return inner_.span().subspan(off);
}

std::span<uint8_t> ZCPacket::mut_payload() {
  size_t off = offsets().payload_offset;
  if (inner_.size() < off) fatal("packet shorter than its payload offset");
  return inner_.span().subspan(off);
}

std::span<const uint8_t> ZCPacket::tunnel_payload() const {
  size_t off = offsets().peer_manager_header_offset;
  if (inner_.size() < off) fatal("packet shorter than its peer header offset");
  return inner_.span().subspan(off);
}

std::span<uint8_t> ZCPacket::mut_tunnel_payload() {
  size_t off = offsets().peer_manager_header_offset;
  if (inner_.size() < off) fatal("packet shorter than its peer header offset");
  return inner_.span().subspan(off);
}

BytesMut ZCPacket::into_payload() && {
  size_t off = offsets().payload_offset;
  if (inner_.size() < off) fatal("packet shorter than its payload offset");
  inner_.advance(off);
  return std::move(inner_);
}

ZCPacket ZCPacket::convert_type(ZCPacketType target) && {
  if (target == type_) return std::move(*this);
  if (target != ZCPacketType::TCP && target != ZCPacketType::UDP) fatal("convert_type supports only TCP and UDP");
  const auto cur = offsets();
  const size_t new_offset =
      target == ZCPacketType::TCP ? cur.tcp_tunnel_header_offset : cur.udp_tunnel_header_offset;
  // Every sent packet passes here: build the record's text only when it is kept.
  if (logger().should_log(spdlog::level::trace)) {
    logger().trace("convert zc packet type self.packet_type={} target_packet_type={} new_offset={}",
                   to_string(type_), to_string(target),
                   new_offset == kAbsentOffset ? std::string("None") : std::to_string(new_offset));
  }
  if (new_offset != kAbsentOffset) {
    if (inner_.size() < new_offset) fatal("packet shorter than its tunnel header offset");
    inner_.advance(new_offset);
    return ZCPacket(std::move(inner_), target);
  }
  auto body = tunnel_payload();
  const size_t head = get_packet_offsets(target).peer_manager_header_offset;
  BytesMut buf = BytesMut::with_capacity(head + body.size() + kPacketTailRoom);
  buf.resize(head);
  buf.extend(body);
  return ZCPacket(std::move(buf), target);
}

std::optional<ForeignNetworkPacketHeaderView> ZCPacket::foreign_network_hdr() const {
  auto hdr = try_peer_manager_header();
  if (!hdr) fatal("foreign_network_hdr on a packet without a peer header");
  if (hdr->packet_type() != uint8_t(PacketType::ForeignNetworkPacket)) return std::nullopt;
  auto p = payload();
  if (p.size() < kForeignNetworkPacketHeaderSize) return std::nullopt;
  return ForeignNetworkPacketHeaderView(p.data());
}

std::optional<ZCPacket> ZCPacket::foreign_network_packet() && {
  auto hdr = try_peer_manager_header();
  if (!hdr || hdr->packet_type() != uint8_t(PacketType::ForeignNetworkPacket)) return std::nullopt;
  auto fh = foreign_network_hdr();
  if (!fh) return std::nullopt;
  const size_t inner_off = fh->inner_offset();
  // Peer input: the carried packet must start after the header, inside the payload.
  if (inner_off < kForeignNetworkPacketHeaderSize || inner_off > payload().size()) return std::nullopt;
  inner_.advance(offsets().payload_offset + inner_off);
  return ZCPacket(std::move(inner_), ZCPacketType::DummyTunnel);
}

ZCPacket ZCPacket::clone() const {
  return ZCPacket(BytesMut::copy_from(inner_.span(), kPacketTailRoom), type_);
}

std::string ZCPacket::debug_string() const {
  return fmt::format("ZCPacket {{ inner: {}, packet_type: {} }}", quoted(inner_.span(), EscapeStyle::Bytes), to_string(type_));
}

}  // namespace tessarin::tunnel
