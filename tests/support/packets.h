// IP packets for tests, built field by field: an IPv4 or IPv6 header around
// a TCP segment, a UDP datagram or any bytes, with the checksums filled only
// where a test asks (a test of a checksum path wants to see zeros, too).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "base/byte_order.h"
#include "base/checksum.h"
#include "base/ip_packet.h"

namespace tessarin::test {

using Bytes = std::vector<uint8_t>;

// An IPv4 header's fields; what is not named here is zero.
struct Ipv4 {
  std::string src = "10.0.0.1";
  std::string dst = "10.0.0.2";
  uint8_t protocol = kIpProtoUdp;
  uint16_t id = 0;
  // Flags and fragment offset as written: 0x2000 more fragments, the low 13
  // bits the offset in 8-byte units.
  uint16_t fragment = 0;
  bool header_checksum = false;
};

// A 20-byte IPv4 header followed by `payload`, its total length set.
inline Bytes ipv4_packet(const Ipv4& h, std::span<const uint8_t> payload = {}) {
  Bytes p(20, 0);
  p[0] = 0x45;
  store_u16_be(p.data() + 2, static_cast<uint16_t>(20 + payload.size()));
  store_u16_be(p.data() + 4, h.id);
  store_u16_be(p.data() + 6, h.fragment);
  p[8] = 64;
  p[9] = h.protocol;
  store_u32_be(p.data() + 12, boost::asio::ip::make_address_v4(h.src).to_uint());
  store_u32_be(p.data() + 16, boost::asio::ip::make_address_v4(h.dst).to_uint());
  if (h.header_checksum) store_u16_be(p.data() + 10, internet_checksum(p));
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

// A 40-byte IPv6 header (hop limit 64) followed by `payload`.
inline Bytes ipv6_packet(const std::string& src, const std::string& dst, uint8_t next_header,
                         std::span<const uint8_t> payload = {}) {
  Bytes p(40, 0);
  p[0] = 0x60;
  store_u16_be(p.data() + 4, static_cast<uint16_t>(payload.size()));
  p[6] = next_header;
  p[7] = 64;
  const auto s = boost::asio::ip::make_address_v6(src).to_bytes();
  const auto d = boost::asio::ip::make_address_v6(dst).to_bytes();
  std::copy(s.begin(), s.end(), p.begin() + 8);
  std::copy(d.begin(), d.end(), p.begin() + 24);
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

inline constexpr uint8_t kTcpFin = 0x01, kTcpSyn = 0x02, kTcpRst = 0x04, kTcpPsh = 0x08, kTcpAck = 0x10;

// A TCP header's fields (20 bytes, no options); the checksum stays zero.
struct Tcp {
  uint16_t src_port = 0;
  uint16_t dst_port = 0;
  uint32_t seq = 0;
  uint32_t ack = 0;
  uint8_t flags = 0;
  uint16_t window = 0;
};

inline Bytes tcp_segment(const Tcp& h, std::span<const uint8_t> data = {}) {
  Bytes t(20, 0);
  store_u16_be(t.data(), h.src_port);
  store_u16_be(t.data() + 2, h.dst_port);
  store_u32_be(t.data() + 4, h.seq);
  store_u32_be(t.data() + 8, h.ack);
  t[12] = 5 << 4;
  t[13] = h.flags;
  store_u16_be(t.data() + 14, h.window);
  t.insert(t.end(), data.begin(), data.end());
  return t;
}

// A UDP header with its length set (no checksum, which IPv4 allows), then `data`.
inline Bytes udp_datagram(uint16_t src_port, uint16_t dst_port, std::span<const uint8_t> data = {}) {
  Bytes u(8, 0);
  store_u16_be(u.data(), src_port);
  store_u16_be(u.data() + 2, dst_port);
  store_u16_be(u.data() + 4, static_cast<uint16_t>(8 + data.size()));
  u.insert(u.end(), data.begin(), data.end());
  return u;
}

// The first packet of a flow: a TCP SYN or a UDP datagram, each with four
// bytes of zeros as data and no checksums.
inline Bytes first_packet(uint8_t protocol, const std::string& src, uint16_t src_port, const std::string& dst,
                          uint16_t dst_port) {
  const Bytes data(4, 0);
  return ipv4_packet({src, dst, protocol},
                     protocol == kIpProtoTcp
                         ? tcp_segment({.src_port = src_port, .dst_port = dst_port, .flags = kTcpSyn}, data)
                         : udp_datagram(src_port, dst_port, data));
}

// The TCP or UDP checksum of `segment` under the IPv4 pseudo-header of
// `ipv4` (its addresses and protocol); zero when `segment` already holds the
// right one.
inline uint16_t ipv4_transport_checksum(std::span<const uint8_t> ipv4, std::span<const uint8_t> segment) {
  Bytes pseudo(ipv4.begin() + 12, ipv4.begin() + 20);
  pseudo.insert(pseudo.end(), {0, ipv4[9], uint8_t(segment.size() >> 8), uint8_t(segment.size())});
  return internet_checksum(segment, ones_sum(pseudo));
}

// Fills the TCP or UDP checksum of a whole, unfragmented IPv4 packet.
inline void fill_transport_checksum(Bytes& p) {
  const size_t ihl = size_t(p[0] & 0x0F) * 4;
  const size_t at = ihl + (p[9] == kIpProtoTcp ? 16 : 6);
  store_u16_be(p.data() + at, 0);
  store_u16_be(p.data() + at, ipv4_transport_checksum(p, std::span<const uint8_t>(p).subspan(ihl)));
}

// Whether the IPv4 header and transport checksums of `p` verify.
inline bool ipv4_checksums_ok(std::span<const uint8_t> p) {
  const size_t ihl = size_t(p[0] & 0x0F) * 4;
  return internet_checksum(p.first(ihl)) == 0 && ipv4_transport_checksum(p, p.subspan(ihl)) == 0;
}

}  // namespace tessarin::test
