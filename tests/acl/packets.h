// Small IP packets for the filter's tests: an IPv4 or IPv6 header, optional
// IPv6 extension headers, and a transport header with ports.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace tessarin::acl::testing {

struct PacketShape {
  std::string src = "10.0.0.1";
  std::string dst = "10.0.0.2";
  uint8_t protocol = 6;  // IP protocol number
  uint16_t src_port = 40000;
  uint16_t dst_port = 80;
  size_t transport_len = 20;       // bytes after the IP header (and extensions)
  uint16_t v4_fragment_offset = 0;  // in 8-byte units
  uint16_t v6_fragment_offset = 0;  // of a fragment header, in 8-byte units
  bool more_fragments = false;      // IPv4 MF flag, or the M flag of a fragment header
  uint32_t fragment_id = 0;         // IPv4 identification (low 16 bits) or the fragment header's
  // IPv6 extension headers in order, each (type, bytes incl. its 2-byte head).
  std::vector<std::pair<uint8_t, size_t>> v6_extensions = {};
};

inline std::vector<uint8_t> make_packet(const PacketShape& s) {
  const auto src = boost::asio::ip::make_address(s.src);
  const auto dst = boost::asio::ip::make_address(s.dst);
  std::vector<uint8_t> transport(s.transport_len, 0);
  // The ports as far as the transport bytes reach (a tiny fragment cuts them).
  const uint8_t ports[4] = {uint8_t(s.src_port >> 8), uint8_t(s.src_port), uint8_t(s.dst_port >> 8),
                            uint8_t(s.dst_port)};
  for (size_t i = 0; i < 4 && i < transport.size(); ++i) transport[i] = ports[i];
  std::vector<uint8_t> p;
  if (src.is_v4()) {
    p.resize(20, 0);
    const size_t total = 20 + transport.size();
    p[0] = 0x45;
    p[2] = uint8_t(total >> 8);
    p[3] = uint8_t(total);
    p[4] = uint8_t(s.fragment_id >> 8);
    p[5] = uint8_t(s.fragment_id);
    p[6] = uint8_t(((s.v4_fragment_offset >> 8) & 0x1f) | (s.more_fragments ? 0x20 : 0));
    p[7] = uint8_t(s.v4_fragment_offset);
    p[8] = 64;
    p[9] = s.protocol;
    const auto sb = src.to_v4().to_bytes();
    const auto db = dst.to_v4().to_bytes();
    std::copy(sb.begin(), sb.end(), p.begin() + 12);
    std::copy(db.begin(), db.end(), p.begin() + 16);
    p.insert(p.end(), transport.begin(), transport.end());
    return p;
  }
  p.resize(40, 0);
  p[0] = 0x60;
  p[7] = 64;
  const auto sb = src.to_v6().to_bytes();
  const auto db = dst.to_v6().to_bytes();
  std::copy(sb.begin(), sb.end(), p.begin() + 8);
  std::copy(db.begin(), db.end(), p.begin() + 24);
  size_t next_at = 6;
  for (const auto& [type, len] : s.v6_extensions) {
    p[next_at] = type;
    const size_t at = p.size();
    p.resize(at + len, 0);
    // Length field: 8-octet units beyond the first (AH: 4-octet units beyond two).
    p[at + 1] = type == 51 ? uint8_t(len / 4 - 2) : uint8_t(len / 8 - 1);
    if (type == 44) {
      p[at + 1] = 0;
      p[at + 2] = uint8_t(s.v6_fragment_offset >> 5);
      p[at + 3] = uint8_t((s.v6_fragment_offset << 3) | (s.more_fragments ? 1 : 0));
      for (int i = 0; i < 4; ++i) p[at + 4 + i] = uint8_t(s.fragment_id >> (24 - 8 * i));
    }
    next_at = at;
  }
  p[next_at] = s.protocol;
  p.insert(p.end(), transport.begin(), transport.end());
  const size_t payload = p.size() - 40;
  p[4] = uint8_t(payload >> 8);
  p[5] = uint8_t(payload);
  return p;
}

}  // namespace tessarin::acl::testing
