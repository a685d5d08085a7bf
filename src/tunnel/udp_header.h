// The 8-byte header in front of every UDP tunnel datagram, the message types it
// names, and the byte-level checks a receiver runs before trusting a datagram.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/ip/udp.hpp>

namespace tessarin::tunnel {

// Wire layout, little-endian:
//  0       4        5         6      8
//  +-------+--------+---------+------+---------------
//  |conn_id|msg_type| padding | len  | len bytes ...
//  +-------+--------+---------+------+---------------
struct UDPTunnelHeader {
  static constexpr size_t kSize = 8;

  uint32_t conn_id = 0;
  uint8_t msg_type = 0;
  uint8_t padding = 0;
  uint16_t len = 0;

  // None when fewer than 8 bytes are given.
  static std::optional<UDPTunnelHeader> read(std::span<const uint8_t> bytes);
  // `bytes` must hold at least 8 bytes.
  void write(std::span<uint8_t> bytes) const;

  bool operator==(const UDPTunnelHeader&) const = default;
};

std::string debug_string(const UDPTunnelHeader& h);

enum class UdpPacketType : uint8_t {
  Syn = 1,
  Sack = 2,
  Data = 3,
  HolePunch = 5,
  V4HolePunch = 6,
  V6HolePunch = 7,
};

inline constexpr size_t kSynMagicSize = 8;
inline constexpr size_t kV4PunchPayload = 6;
inline constexpr size_t kV6PunchPayload = 18;

// Why a datagram was refused by the tunnel checks (text of the caller's error).
struct UdpDatagramRejection {
  std::string text;
};

enum class UdpDatagramKind { Stun, Tunnel };

// Classifies one received datagram: STUN (only when `stun_allowed`) or a
// tunnel datagram whose header `len` matches its size; anything else is
// refused with the text the receive paths log.
std::variant<UdpDatagramKind, UdpDatagramRejection> classify_udp_datagram(
    std::span<const uint8_t> datagram, bool stun_allowed);

// Byte images of the fixed-size control datagrams.
std::array<uint8_t, 16> build_syn_or_sack(UdpPacketType type, uint32_t conn_id,
                                          std::span<const uint8_t, kSynMagicSize> magic);
std::vector<uint8_t> build_hole_punch_request(const boost::asio::ip::udp::endpoint& target);

// Target of a V4HolePunch / V6HolePunch request's payload; none when the
// payload is too short for its family.
std::optional<boost::asio::ip::udp::endpoint> read_hole_punch_target(UdpPacketType type,
                                                                     std::span<const uint8_t> payload);

}  // namespace tessarin::tunnel
