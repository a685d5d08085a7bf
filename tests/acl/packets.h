// Small IP packets for the filter's tests: an IPv4 or IPv6 header, optional
// IPv6 extension headers, and a transport header with ports.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "support/packets.h"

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
  const bool v4 = boost::asio::ip::make_address(s.src).is_v4();
  std::vector<uint8_t> transport(s.transport_len, 0);
  // The ports as far as the transport bytes reach (a tiny fragment cuts them).
  const uint8_t ports[4] = {uint8_t(s.src_port >> 8), uint8_t(s.src_port), uint8_t(s.dst_port >> 8),
                            uint8_t(s.dst_port)};
  for (size_t i = 0; i < 4 && i < transport.size(); ++i) transport[i] = ports[i];
  if (v4) {
    const auto fragment =
        static_cast<uint16_t>((s.more_fragments ? 0x2000 : 0) | (s.v4_fragment_offset & 0x1fff));
    return test::ipv4_packet({s.src, s.dst, s.protocol, static_cast<uint16_t>(s.fragment_id), fragment}, transport);
  }
  // Extension headers, then the transport bytes; each header names the next.
  std::vector<uint8_t> body;
  uint8_t first = s.protocol;
  std::optional<size_t> next_at;
  for (const auto& [type, len] : s.v6_extensions) {
    (next_at ? body[*next_at] : first) = type;
    const size_t at = body.size();
    body.resize(at + len, 0);
    // Length field: 8-octet units beyond the first (AH: 4-octet units beyond two).
    body[at + 1] = type == 51 ? uint8_t(len / 4 - 2) : uint8_t(len / 8 - 1);
    if (type == 44) {
      body[at + 1] = 0;
      body[at + 2] = uint8_t(s.v6_fragment_offset >> 5);
      body[at + 3] = uint8_t((s.v6_fragment_offset << 3) | (s.more_fragments ? 1 : 0));
      for (int i = 0; i < 4; ++i) body[at + 4 + i] = uint8_t(s.fragment_id >> (24 - 8 * i));
    }
    next_at = at;
  }
  (next_at ? body[*next_at] : first) = s.protocol;
  body.insert(body.end(), transport.begin(), transport.end());
  return test::ipv6_packet(s.src, s.dst, first, body);
}

}  // namespace tessarin::acl::testing
