#include "acl/packet_info.h"

#include <algorithm>
#include <array>
#include <limits>

#include "base/byte_order.h"

namespace tessarin::acl {
namespace {

namespace ip = boost::asio::ip;

constexpr uint8_t kIpTcp = 6;
constexpr uint8_t kIpUdp = 17;
constexpr uint8_t kIpIcmp = 1;
constexpr uint8_t kIpIcmpV6 = 58;

// IPv6 next-header values that are extension headers, not transports.
constexpr uint8_t kHopByHop = 0;
constexpr uint8_t kRouting = 43;
constexpr uint8_t kFragment = 44;
constexpr uint8_t kEsp = 50;
constexpr uint8_t kAuthHeader = 51;
constexpr uint8_t kNoNextHeader = 59;
constexpr uint8_t kDestOptions = 60;
constexpr uint8_t kMobility = 135;
constexpr uint8_t kHip = 139;
constexpr uint8_t kShim6 = 140;

// The protocol, and for TCP and UDP the ports: the header's first four
// bytes, read from any piece that holds them (a first fragment may carry
// only part of the header).
void read_ports(AclPacketInfo& info, uint8_t ip_protocol, std::span<const uint8_t> transport) {
  info.protocol = protocol_from_ip(ip_protocol);
  if ((ip_protocol != kIpTcp && ip_protocol != kIpUdp) || transport.size() < 4) return;
  info.src_port = load_u16_be(transport.data());
  info.dst_port = load_u16_be(transport.data() + 2);
}

ip::address_v6 v6_at(const uint8_t* p) {
  std::array<uint8_t, 16> b;
  std::copy_n(p, 16, b.begin());
  return ip::address_v6(b);
}

AclPacketInfo parse_v4(std::span<const uint8_t> pkt) {
  AclPacketInfo info;
  info.src_ip = ip::address_v4(load_u32_be(pkt.data() + 12));
  info.dst_ip = ip::address_v4(load_u32_be(pkt.data() + 16));
  const uint8_t proto = pkt[9];
  info.protocol = protocol_from_ip(proto);
  const size_t header_len = size_t(pkt[0] & 0x0f) * 4;
  // A zero total length comes from segmentation offload: the buffer bounds it.
  const uint16_t total_len = load_u16_be(pkt.data() + 2);
  const size_t end = total_len == 0 ? pkt.size() : std::min<size_t>(total_len, pkt.size());
  if (header_len < 20 || end < header_len) {
    info.transport_reached = false;
    return info;
  }
  const uint16_t flags_offset = load_u16_be(pkt.data() + 6);
  const uint16_t fragment_offset = flags_offset & 0x1fff;
  const bool more_fragments = (flags_offset & 0x2000) != 0;
  if (fragment_offset != 0 || more_fragments) {
    info.fragment = FragmentInfo{.id = load_u16_be(pkt.data() + 4), .key_protocol = proto, .first = fragment_offset == 0};
  }
  // Only the first fragment carries the transport header.
  if (fragment_offset != 0) return info;
  read_ports(info, proto, pkt.subspan(header_len, end - header_len));
  return info;
}

AclPacketInfo parse_v6(std::span<const uint8_t> pkt) {
  AclPacketInfo info;
  info.src_ip = v6_at(pkt.data() + 8);
  info.dst_ip = v6_at(pkt.data() + 24);
  const uint16_t payload_len = load_u16_be(pkt.data() + 4);
  // A zero payload length is a jumbogram: the buffer bounds it.
  const size_t end = payload_len == 0 ? pkt.size() : std::min<size_t>(40 + size_t(payload_len), pkt.size());
  std::span<const uint8_t> rest = pkt.subspan(40, end - 40);
  uint8_t next = pkt[6];
  const auto cut_short = [&info] {
    info.transport_reached = false;
    return info;
  };
  // Every extension header takes at least 8 bytes, so the walk ends.
  for (;;) {
    size_t len = 0;
    switch (next) {
      case kHopByHop:
      case kRouting:
      case kDestOptions:
      case kMobility:
      case kHip:
      case kShim6:
        if (rest.size() < 8) return cut_short();
        len = (size_t(rest[1]) + 1) * 8;
        break;
      case kAuthHeader:
        if (rest.size() < 8) return cut_short();
        len = (size_t(rest[1]) + 2) * 4;
        break;
      case kFragment: {
        if (rest.size() < 8) return cut_short();
        const uint16_t offset_flags = load_u16_be(rest.data() + 2);
        const bool later = (offset_flags >> 3) != 0;
        // Offset 0 without more pieces is a whole packet in a fragment header.
        if (later || (offset_flags & 1) != 0) {
          info.fragment = FragmentInfo{.id = load_u32_be(rest.data() + 4), .key_protocol = 0, .first = !later};
        }
        if (later) {
          info.protocol = protocol_from_ip(rest[0]);  // a later fragment: no ports
          return info;
        }
        len = 8;
        break;
      }
      case kEsp:
      case kNoNextHeader:
        return info;
      default:
        read_ports(info, next, rest);
        return info;
    }
    if (len > rest.size()) return cut_short();
    next = rest[0];
    rest = rest.subspan(len);
  }
}

}  // namespace

const GroupList& no_groups() {
  static const GroupList empty = std::make_shared<const std::vector<std::string>>();
  return empty;
}

Protocol protocol_from_ip(uint8_t ip_protocol) {
  switch (ip_protocol) {
    case kIpTcp:
      return Protocol::Tcp;
    case kIpUdp:
      return Protocol::Udp;
    case kIpIcmp:
      return Protocol::Icmp;
    case kIpIcmpV6:
      return Protocol::IcmPv6;
    default:
      return Protocol::Unspecified;
  }
}

std::optional<AclPacketInfo> parse_ip_packet(std::span<const uint8_t> packet) {
  if (packet.size() < 20) return std::nullopt;
  AclPacketInfo info;
  const uint8_t version = packet[0] >> 4;
  if (version == 4) {
    info = parse_v4(packet);
  } else if (version == 6 && packet.size() >= 40) {
    info = parse_v6(packet);
  } else {
    return std::nullopt;
  }
  info.packet_size = static_cast<uint32_t>(std::min<size_t>(packet.size(), std::numeric_limits<uint32_t>::max()));
  return info;
}

}  // namespace tessarin::acl
