// IPv4 helpers of the proxies: checksums, a checked view of a TCP segment,
// in-place rewrite of its addresses and ports, and cutting a payload into
// IPv4 packets of a fixed size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include <boost/asio/ip/address_v4.hpp>

#include "base/checksum.h"
#include "base/ip_packet.h"

namespace tessarin::gateway {

namespace ip = boost::asio::ip;

inline constexpr uint8_t kProtoIcmp = kIpProtoIcmp;
inline constexpr uint8_t kProtoTcp = kIpProtoTcp;
inline constexpr uint8_t kProtoUdp = kIpProtoUdp;
// The largest IPv4 payload: a 65535-byte packet behind a 20-byte header.
inline constexpr size_t kMaxIpv4Payload = 65535 - 20;

// Writes the header checksum of the IPv4 header (`ihl` bytes) in place.
void fix_ipv4_header_checksum(std::span<uint8_t> packet, size_t ihl);
// The transport checksum over the IPv4 pseudo-header and `segment`, whose own
// checksum field is taken as it is (zero it first).
uint16_t transport_checksum(ip::address_v4 src, ip::address_v4 dst, uint8_t protocol,
                            std::span<const uint8_t> segment);

// A whole (unfragmented) IPv4/TCP segment whose headers lie inside the bytes.
struct TcpSegment {
  size_t ihl = 0;    // IPv4 header length
  size_t total = 0;  // IPv4 total length
  size_t thl = 0;    // TCP header length
  ip::address_v4 src, dst;
  uint16_t sport = 0, dport = 0;
  uint8_t flags = 0;
  bool syn_only() const { return (flags & 0x02) != 0 && (flags & 0x10) == 0; }
};
std::optional<TcpSegment> parse_tcp(std::span<const uint8_t> packet);

// Sets what is given and recomputes the TCP, then the IPv4 checksum. With
// `partial` the TCP checksum field holds only the pseudo-header sum and the
// kernel completes it (a super-packet): only the address change moves it.
struct TcpRewrite {
  std::optional<ip::address_v4> src, dst;
  std::optional<uint16_t> sport, dport;
  bool partial = false;
};
void rewrite_tcp(std::span<uint8_t> packet, const TcpSegment& seg, const TcpRewrite& rw);

// `buf` holds 20 bytes of room, then the payload; each piece is cut and its
// header written in place (overwriting the tail of the piece before, which
// `sink` has already consumed). Pieces carry at most `piece` payload bytes
// (non-zero, a multiple of 8); one piece only is marked don't-fragment.
// Stops at the first piece the sink refuses; false then.
using PieceSink = std::function<bool(std::span<const uint8_t>)>;
bool compose_ipv4_packet(ip::address_v4 src, ip::address_v4 dst, uint8_t protocol, uint16_t id, size_t piece,
                         std::span<uint8_t> buf, const PieceSink& sink);

}  // namespace tessarin::gateway
