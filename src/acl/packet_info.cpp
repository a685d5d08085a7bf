#include "acl/packet_info.h"

#include <algorithm>
#include <limits>

#include "base/byte_order.h"
#include "base/ip_packet.h"

namespace tessarin::acl {
namespace {

constexpr uint8_t kIpTcp = kIpProtoTcp;
constexpr uint8_t kIpUdp = kIpProtoUdp;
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
  if (auto ports = l4_ports(ip_protocol, transport)) {
    info.src_port = ports->src;
    info.dst_port = ports->dst;
  }
}

AclPacketInfo parse_v4(const IpPacketView& pkt) {
  AclPacketInfo info;
  info.src_ip = pkt.src();
  info.dst_ip = pkt.dst();
  const uint8_t proto = pkt.protocol();
  info.protocol = protocol_from_ip(proto);
  const auto body = pkt.payload();
  if (!body) {
    info.transport_reached = false;
    return info;
  }
  if (pkt.is_fragment()) {
    info.fragment = FragmentInfo{.id = pkt.identification(), .key_protocol = proto, .first = pkt.fragment_offset() == 0};
  }
  // Only the first fragment carries the transport header.
  if (pkt.fragment_offset() != 0) return info;
  read_ports(info, proto, *body);
  return info;
}

AclPacketInfo parse_v6(const IpPacketView& pkt) {
  AclPacketInfo info;
  info.src_ip = pkt.src();
  info.dst_ip = pkt.dst();
  std::span<const uint8_t> rest = *pkt.payload();  // always present for IPv6
  uint8_t next = pkt.protocol();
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
  const auto view = IpPacketView::parse(packet);
  if (!view) return std::nullopt;
  AclPacketInfo info = view->is_v4() ? parse_v4(*view) : parse_v6(*view);
  info.packet_size = static_cast<uint32_t>(std::min<size_t>(packet.size(), std::numeric_limits<uint32_t>::max()));
  return info;
}

}  // namespace tessarin::acl
