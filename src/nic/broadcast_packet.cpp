#include "nic/broadcast_packet.h"

#include <algorithm>

#include "base/byte_order.h"
#include "base/checksum.h"
#include "base/ip_packet.h"
#include "base/log.h"
#include "platform/ip_prefix.h"

TESSARIN_LOGGER("tessarin::nic::udp_broadcast");

namespace tessarin::nic {

bool is_special_ipv4(ip::address_v4 a) {
  return a.is_unspecified() || a.is_loopback() || a.is_multicast() || a == ip::address_v4::broadcast();
}

std::vector<PhysicalInterface> select_physical_interfaces(const std::vector<IfAddr>& addrs,
                                                          ip::address_v4 virtual_ipv4,
                                                          const std::string& skip_interface) {
  std::vector<PhysicalInterface> out;
  for (const auto& e : addrs) {
    if ((e.flags & 0x8u /* IFF_LOOPBACK */) != 0 || e.name == skip_interface) continue;
    if (!e.address || !e.address->is_v4() || !e.netmask || !e.netmask->is_v4()) continue;
    const auto addr = e.address->to_v4();
    if (addr == virtual_ipv4) continue;
    const uint32_t mask = e.netmask->to_v4().to_uint();
    const auto n = platform::contiguous_prefix_length(e.netmask->to_v4());
    if (!n) {
      logger().debug("ignoring interface with non-contiguous IPv4 netmask iface={} ip={} mask={}", e.name,
                     addr.to_string(), e.netmask->to_string());
      continue;
    }
    if (*n >= 31 || is_special_ipv4(addr)) continue;
    PhysicalInterface p{e.name, addr, ip::address_v4(addr.to_uint() | ~mask)};
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(std::move(p));
  }
  return out;
}

namespace {

// The IPv4 and UDP header facts that every test below reads.
struct Parsed {
  IpPacketView ip;
  std::span<const uint8_t> udp;  // the UDP header and its payload
  uint16_t total_len;
  uint16_t udp_len;
};

// An IPv4 UDP packet whose total length is set and fits the buffer, and
// whose UDP length (src port, dst port, length, checksum) ends exactly where
// the IP packet ends.
std::optional<Parsed> parse(std::span<const uint8_t> p) {
  const auto ip = IpPacketView::parse(p);
  if (!ip || !ip->is_v4() || ip->protocol() != kIpProtoUdp) return std::nullopt;
  const uint16_t total = ip->length_field();
  const auto udp = ip->payload();
  if (total == 0 || total > p.size() || !udp || udp->size() < 8) return std::nullopt;
  const uint16_t udp_len = load_u16_be(udp->data() + 4);
  if (udp_len != udp->size()) return std::nullopt;
  return Parsed{*ip, *udp, total, udp_len};
}

}  // namespace

std::optional<UdpPacketSummary> describe_udp_packet(std::span<const uint8_t> p) {
  auto h = parse(p);
  if (!h) return std::nullopt;
  return UdpPacketSummary{h->total_len,
                          h->udp_len,
                          static_cast<uint16_t>(h->udp_len - 8),
                          h->ip.src_v4(),
                          h->ip.dst_v4(),
                          load_u16_be(h->udp.data()),
                          load_u16_be(h->udp.data() + 2)};
}

std::optional<BroadcastRewrite> check_broadcast_packet(std::span<const uint8_t> captured,
                                                       const std::vector<PhysicalInterface>& physical,
                                                       ip::network_v4 virtual_ipv4) {
  auto h = parse(captured);
  if (!h || h->ip.is_fragment()) return std::nullopt;
  const ip::address_v4 src = h->ip.src_v4();
  const ip::address_v4 dst = h->ip.dst_v4();
  const ip::address_v4 vaddr = virtual_ipv4.address();
  if (is_special_ipv4(src) || src == vaddr) return std::nullopt;
  if (std::none_of(physical.begin(), physical.end(), [&](const auto& p) { return p.addr == src; })) {
    return std::nullopt;
  }
  ip::address_v4 new_dst;
  if (dst.to_uint() == 0xFFFFFFFFu || dst.is_multicast()) {
    new_dst = dst;
  } else if (std::any_of(physical.begin(), physical.end(),
                         [&](const auto& p) { return p.directed_broadcast == dst; })) {
    const unsigned plen = virtual_ipv4.prefix_length();
    const uint32_t host = plen == 0 ? ~uint32_t{0} : (plen >= 32 ? 0 : ~uint32_t{0} >> plen);
    new_dst = ip::address_v4(vaddr.to_uint() | host);
  } else {
    return std::nullopt;
  }
  if (new_dst.is_loopback()) return std::nullopt;
  return BroadcastRewrite{h->total_len, new_dst};
}

void rewrite_broadcast_packet(std::span<uint8_t> packet, ip::address_v4 src, ip::address_v4 dst) {
  uint8_t* b = packet.data();
  const size_t udp = static_cast<size_t>(b[0] & 0x0F) * 4;
  const uint16_t udp_len = load_u16_be(b + udp + 4);
  store_u32_be(b + 12, src.to_uint());
  store_u32_be(b + 16, dst.to_uint());
  store_u16_be(b + 10, 0);
  store_u16_be(b + udp + 6, 0);
  // Pseudo-header: source, destination, zero and protocol, UDP length.
  const uint16_t pseudo = ones_sum(std::span<const uint8_t>(b + 12, 8), 17u + udp_len);
  const uint16_t udp_sum = internet_checksum(std::span<const uint8_t>(b + udp, udp_len), pseudo);
  // A computed zero goes out as all ones: zero would mean "no checksum".
  store_u16_be(b + udp + 6, udp_sum == 0 ? 0xFFFF : udp_sum);
  store_u16_be(b + 10, internet_checksum(std::span<const uint8_t>(b, udp)));
}

}  // namespace tessarin::nic
