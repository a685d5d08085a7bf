#include "tunnel/udp_header.h"

#include <cstring>

#include <fmt/format.h>

#include "base/byte_order.h"
#include "base/escape.h"
#include "tunnel/packet/bytes.h"
#include "tunnel/stun_answer.h"

namespace tessarin::tunnel {

std::optional<UDPTunnelHeader> UDPTunnelHeader::read(std::span<const uint8_t> b) {
  if (b.size() < kSize) return std::nullopt;
  return UDPTunnelHeader{load_u32_le(&b[0]), b[4], b[5], load_u16_le(&b[6])};
}

void UDPTunnelHeader::write(std::span<uint8_t> b) const {
  store_u32_le(&b[0], conn_id);
  b[4] = msg_type;
  b[5] = padding;
  store_u16_le(&b[6], len);
}

std::string debug_string(const UDPTunnelHeader& h) {
  return fmt::format("UDPTunnelHeader {{ conn_id: U32({}), msg_type: {}, padding: {}, len: U16({}) }}",
                     h.conn_id, h.msg_type, h.padding, h.len);
}

std::variant<UdpDatagramKind, UdpDatagramRejection> classify_udp_datagram(
    std::span<const uint8_t> d, bool stun_allowed) {
  if (stun_allowed && stun::looks_like_stun(d)) return UdpDatagramKind::Stun;
  if (d.size() < UDPTunnelHeader::kSize) {
    return UdpDatagramRejection{fmt::format("udp packet size too small: {}, packet: {}", d.size(),
                                            quoted(d, EscapeStyle::Bytes))};
  }
  uint16_t len = load_u16_le(&d[6]);
  if (len != d.size() - UDPTunnelHeader::kSize) {
    return UdpDatagramRejection{fmt::format(
        "udp packet payload len not match: header len: {}, real len: {}", len, d.size())};
  }
  return UdpDatagramKind::Tunnel;
}

std::array<uint8_t, 16> build_syn_or_sack(UdpPacketType type, uint32_t conn_id,
                                          std::span<const uint8_t, kSynMagicSize> magic) {
  std::array<uint8_t, 16> out{};
  UDPTunnelHeader{conn_id, static_cast<uint8_t>(type), 0, kSynMagicSize}.write(out);
  std::memcpy(out.data() + UDPTunnelHeader::kSize, magic.data(), kSynMagicSize);
  return out;
}

std::vector<uint8_t> build_hole_punch_request(const boost::asio::ip::udp::endpoint& target) {
  auto ip = target.address();
  uint16_t port = target.port();
  bool v4 = ip.is_v4();
  size_t payload = v4 ? kV4PunchPayload : kV6PunchPayload;
  std::vector<uint8_t> out(UDPTunnelHeader::kSize + payload);
  auto type = v4 ? UdpPacketType::V4HolePunch : UdpPacketType::V6HolePunch;
  UDPTunnelHeader{port, static_cast<uint8_t>(type), 0, static_cast<uint16_t>(payload)}.write(out);
  uint8_t* p = out.data() + UDPTunnelHeader::kSize;
  if (v4) {
    auto b = ip.to_v4().to_bytes();
    std::memcpy(p, b.data(), 4);
    p += 4;
  } else {
    auto b = ip.to_v6().to_bytes();
    std::memcpy(p, b.data(), 16);
    p += 16;
  }
  store_u16_le(p, port);
  return out;
}

std::optional<boost::asio::ip::udp::endpoint> read_hole_punch_target(
    UdpPacketType type, std::span<const uint8_t> payload) {
  using boost::asio::ip::udp;
  if (type == UdpPacketType::V4HolePunch) {
    if (payload.size() < kV4PunchPayload) return std::nullopt;
    boost::asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), payload.data(), 4);
    return udp::endpoint(boost::asio::ip::address_v4(b), load_u16_le(&payload[4]));
  }
  if (type == UdpPacketType::V6HolePunch) {
    if (payload.size() < kV6PunchPayload) return std::nullopt;
    boost::asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), payload.data(), 16);
    return udp::endpoint(boost::asio::ip::address_v6(b), load_u16_le(&payload[16]));
  }
  return std::nullopt;
}

}  // namespace tessarin::tunnel
