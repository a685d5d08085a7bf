// The packet buffer that travels through a node: head room for a tunnel
// header, the 16-byte peer header, then the payload, in one shared buffer so
// that tunnels convert a packet to their layout without copying its payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_order.h"
#include "tunnel/packet/bytes.h"

namespace tessarin::tunnel {

// Which layout a buffer has, i.e. where its headers sit.
enum class ZCPacketType : uint8_t { TCP = 0, UDP = 1, WG = 2, NIC = 3, DummyTunnel = 4 };
std::string_view to_string(ZCPacketType t);

// A header that has no room in a layout.
inline constexpr size_t kAbsentOffset = std::numeric_limits<size_t>::max();

struct ZCPacketOffsets {
  size_t payload_offset;
  size_t peer_manager_header_offset;
  size_t tcp_tunnel_header_offset;
  size_t udp_tunnel_header_offset;
  size_t wg_tunnel_header_offset;
  size_t dummy_tunnel_header_offset;
};

constexpr ZCPacketOffsets get_packet_offsets(ZCPacketType t) {
  constexpr size_t A = kAbsentOffset;
  switch (t) {
    case ZCPacketType::TCP: return {20, 4, 0, A, A, 4};
    case ZCPacketType::UDP: return {24, 8, 4, 0, A, 8};
    case ZCPacketType::WG:
    case ZCPacketType::NIC: return {36, 20, 16, 12, 0, 20};
    case ZCPacketType::DummyTunnel: return {16, 0, A, A, A, 0};
  }
  return {A, A, A, A, A, A};
}
constexpr size_t payload_offset(ZCPacketType t) { return get_packet_offsets(t).payload_offset; }

inline constexpr size_t kPeerManagerHeaderSize = 16;
inline constexpr size_t kTcpTunnelHeaderSize = 4;
inline constexpr size_t kUdpTunnelHeaderSize = 8;
inline constexpr size_t kForeignNetworkPacketHeaderSize = 10;
// Head room of a NIC packet: room for any tunnel header plus the peer header.
inline constexpr size_t kNicHeadRoom = 36;
// Tail room behind a packet read from the adapter: a seal appends its tag
// and nonce (16 + 12 bytes) in place, once per buffer (a sealed packet is
// not sealed again; a carrier is a new buffer).
inline constexpr size_t kNicTailRoom = 28;
// Tail room of a packet built or copied here: the same seal, with margin.
inline constexpr size_t kPacketTailRoom = 64;

// Byte 8 of the peer header.
enum class PacketType : uint8_t {
  Invalid = 0,
  Data = 1,
  HandShake = 2,
  RoutePacket = 3,
  Ping = 4,
  Pong = 5,
  TaRpc = 6,
  Route = 7,
  RpcReq = 8,
  RpcResp = 9,
  ForeignNetworkPacket = 10,
  KcpSrc = 11,
  KcpDst = 12,
  NoiseHandshakeMsg1 = 13,
  NoiseHandshakeMsg2 = 14,
  NoiseHandshakeMsg3 = 15,
  QuicSrc = 16,
  QuicDst = 17,
  DataWithKcpSrcModified = 18,
  DataWithQuicSrcModified = 19,
  RelayHandshake = 20,
  RelayHandshakeAck = 21,
  // A TCP super-packet carried whole: the IP packet, then the adapter's
  // 10-byte offload header (little-endian) so the far adapter re-segments
  // it. Sent only over connections whose peer announced it.
  DataGso = 22,
};
// The name, or "Unknown(<n>)" for a value outside the table.
std::string to_string(PacketType t);
// An IP packet for an adapter: Data, or a TCP super-packet carried whole.
constexpr bool is_ip_data(uint8_t type) {
  return type == uint8_t(PacketType::Data) || type == uint8_t(PacketType::DataGso);
}

// Bits of the peer header's `flags`. 0x20 and 0x80 are never set.
struct PeerFlags {
  static constexpr uint8_t kEncrypted = 0x01;
  static constexpr uint8_t kLatencyFirst = 0x02;
  static constexpr uint8_t kExitNode = 0x04;
  static constexpr uint8_t kNoProxy = 0x08;
  static constexpr uint8_t kCompressed = 0x10;
  static constexpr uint8_t kNotToNic = 0x40;
};

// PeerManagerHeader, 16 bytes, little-endian, no padding:
//   0      4      8    9     10        11       12     16
//   | from | to   | type | flags | fwd_cnt | reserved | len |
// A view into a packet's buffer; valid while the packet's buffer is.
class PeerManagerHeaderView {
 public:
  explicit PeerManagerHeaderView(const uint8_t* p) : p_(p) {}
  uint32_t from_peer_id() const { return load_u32_le(p_); }
  uint32_t to_peer_id() const { return load_u32_le(p_ + 4); }
  uint8_t packet_type() const { return p_[8]; }
  uint8_t flags() const { return p_[9]; }
  uint8_t forward_counter() const { return p_[10]; }
  uint8_t reserved() const { return p_[11]; }
  uint32_t len() const { return load_u32_le(p_ + 12); }
  bool has_flag(uint8_t bit) const { return (flags() & bit) != 0; }
  bool is_encrypted() const { return has_flag(PeerFlags::kEncrypted); }
  bool is_compressed() const { return has_flag(PeerFlags::kCompressed); }
  bool is_latency_first() const { return has_flag(PeerFlags::kLatencyFirst); }
  bool is_exit_node() const { return has_flag(PeerFlags::kExitNode); }
  bool is_no_proxy() const { return has_flag(PeerFlags::kNoProxy); }
  bool is_not_to_nic() const { return has_flag(PeerFlags::kNotToNic); }
  // PeerManagerHeader { from_peer_id: U32(1), ..., len: U32(0) }
  std::string debug_string() const;

 protected:
  const uint8_t* p_;
};

class PeerManagerHeaderMut : public PeerManagerHeaderView {
 public:
  explicit PeerManagerHeaderMut(uint8_t* p) : PeerManagerHeaderView(p) {}
  void set_from_peer_id(uint32_t v) { store_u32_le(m(), v); }
  void set_to_peer_id(uint32_t v) { store_u32_le(m() + 4, v); }
  void set_packet_type(uint8_t v) { m()[8] = v; }
  void set_packet_type(PacketType v) { m()[8] = uint8_t(v); }
  void set_flags(uint8_t v) { m()[9] = v; }
  void set_flag(uint8_t bit, bool on) { m()[9] = on ? (flags() | bit) : (flags() & ~bit); }
  void set_encrypted(bool on) { set_flag(PeerFlags::kEncrypted, on); }
  void set_compressed(bool on) { set_flag(PeerFlags::kCompressed, on); }
  void set_latency_first(bool on) { set_flag(PeerFlags::kLatencyFirst, on); }
  void set_exit_node(bool on) { set_flag(PeerFlags::kExitNode, on); }
  void set_no_proxy(bool on) { set_flag(PeerFlags::kNoProxy, on); }
  void set_not_to_nic(bool on) { set_flag(PeerFlags::kNotToNic, on); }
  void set_forward_counter(uint8_t v) { m()[10] = v; }
  void set_reserved(uint8_t v) { m()[11] = v; }
  void set_len(uint32_t v) { store_u32_le(m() + 12, v); }
  // The stream proxies re-type a Data packet after rewriting its source;
  // any other current type is a programming error (fatal).
  void retype_data_packet(PacketType modified);

 private:
  uint8_t* m() const { return const_cast<uint8_t*>(p_); }
};

// ForeignNetworkPacketHeader, 10 bytes at the start of the payload of a
// ForeignNetworkPacket, little-endian, no padding:
//   0            2             6                 8              10
//   | inner_offset | dst_peer_id | net_name_offset | net_name_len |
// followed by the network name and the carried packet (peer header on).
class ForeignNetworkPacketHeaderView {
 public:
  explicit ForeignNetworkPacketHeaderView(const uint8_t* p) : p_(p) {}
  uint16_t inner_offset() const { return load_u16_le(p_); }
  uint32_t dst_peer_id() const { return load_u32_le(p_ + 2); }
  uint16_t net_name_offset() const { return load_u16_le(p_ + 6); }
  uint16_t net_name_len() const { return load_u16_le(p_ + 8); }
  // The name from `payload`; none when its range runs past the payload or it
  // is not valid UTF-8 (peer input: such packets are dropped).
  std::optional<std::string_view> get_network_name(std::span<const uint8_t> payload) const;

 private:
  const uint8_t* p_;
};

class ZCPacket {
 public:
  ZCPacket() = default;
  ZCPacket(ZCPacket&&) noexcept = default;
  ZCPacket& operator=(ZCPacket&&) noexcept = default;
  ZCPacket(const ZCPacket&) = delete;
  ZCPacket& operator=(const ZCPacket&) = delete;

  // Empty buffer, type NIC.
  static ZCPacket new_nic_packet();
  // NIC packet: 36 zeroed bytes of head room, then a copy of `payload`; one
  // allocation with tail room for the cipher.
  static ZCPacket new_with_payload(std::span<const uint8_t> payload);
  // As new_with_payload, with `payload_len` zeroed payload bytes to fill in.
  static ZCPacket new_with_payload_len(size_t payload_len);
  // Wraps a received buffer without copying.
  static ZCPacket new_from_buf(BytesMut buf, ZCPacketType type) { return ZCPacket(std::move(buf), type); }
  static ZCPacket new_for_foreign_network(std::string_view net_name, uint32_t dst_peer_id,
                                          const ZCPacket& carried);

  ZCPacketType packet_type() const { return type_; }
  ZCPacketOffsets offsets() const { return get_packet_offsets(type_); }
  size_t size() const { return inner_.size(); }
  BytesMut& inner() { return inner_; }
  const BytesMut& inner() const { return inner_; }

  // Writes from/to/type, flags 0, forward counter 1 and len = payload length.
  // `reserved` is left as it is. Fatal without room for the header.
  void fill_peer_manager_hdr(uint32_t from_peer_id, uint32_t to_peer_id, PacketType type);
  // None when the buffer is shorter than peer header offset + 16.
  std::optional<PeerManagerHeaderView> try_peer_manager_header() const;
  std::optional<PeerManagerHeaderMut> mut_peer_manager_header();

  // `n` bytes at the given offset of this layout (e.g. offsets().udp_tunnel_header_offset);
  // none when the offset is absent or the buffer too short.
  std::optional<std::span<const uint8_t>> header_bytes(size_t offset, size_t n) const;
  std::optional<std::span<uint8_t>> mut_header_bytes(size_t offset, size_t n);

  // Fatal when the buffer is shorter than the payload offset.
  std::span<const uint8_t> payload() const;
  std::span<uint8_t> mut_payload();
  // Peer header and payload: everything a tunnel carries after its own header.
  std::span<const uint8_t> tunnel_payload() const;
  std::span<uint8_t> mut_tunnel_payload();

  // The payload as a buffer of its own (shares the storage).
  BytesMut into_payload() &&;
  Bytes into_bytes() && { return std::move(inner_).freeze(); }

  // To TCP or UDP layout: in place when this layout has room for the target's
  // tunnel header, else one copy into a new buffer. Other targets are fatal.
  ZCPacket convert_type(ZCPacketType target) &&;

  // None unless this is a ForeignNetworkPacket with at least 10 payload bytes.
  std::optional<ForeignNetworkPacketHeaderView> foreign_network_hdr() const;
  // The carried packet (type DummyTunnel, shares the storage). None, and the
  // packet dropped, when the header is missing or points outside the payload.
  std::optional<ZCPacket> foreign_network_packet() &&;

  // Copies the bytes into a new buffer.
  ZCPacket clone() const;
  // ZCPacket { inner: b"...", packet_type: NIC }
  std::string debug_string() const;

 private:
  ZCPacket(BytesMut buf, ZCPacketType type) : inner_(std::move(buf)), type_(type) {}

  BytesMut inner_;
  ZCPacketType type_ = ZCPacketType::NIC;
};

// Empties `packets`; neighbours that share a block (the pieces of one cut or
// of one received batch) give it back with one update of its count.
inline void release_packets(std::vector<ZCPacket>& packets) {
  BytesMut::release_each(packets, [](ZCPacket& p) -> BytesMut& { return p.inner(); });
  packets.clear();
}

}  // namespace tessarin::tunnel
