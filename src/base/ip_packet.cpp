#include "base/ip_packet.h"

#include <algorithm>
#include <array>

#include "base/byte_order.h"
#include "base/seahash.h"

namespace tessarin {

namespace ip = boost::asio::ip;

namespace {

ip::address_v6 v6_at(const uint8_t* p) {
  ip::address_v6::bytes_type b;
  std::copy_n(p, 16, b.begin());
  return ip::address_v6(b);
}

}  // namespace

std::optional<L4Ports> l4_ports(uint8_t protocol, std::span<const uint8_t> transport) {
  if ((protocol != kIpProtoTcp && protocol != kIpProtoUdp) || transport.size() < 4) return std::nullopt;
  return L4Ports{load_u16_be(transport.data()), load_u16_be(transport.data() + 2)};
}

std::optional<IpPacketView> IpPacketView::parse(std::span<const uint8_t> packet) {
  if (packet.empty()) return std::nullopt;
  const uint8_t version = packet[0] >> 4;
  if (version == 4 && packet.size() >= kV4MinHeader) return IpPacketView(packet);
  if (version == 6 && packet.size() >= kV6Header) return IpPacketView(packet);
  return std::nullopt;
}

ip::address_v4 IpPacketView::src_v4() const { return ip::address_v4(load_u32_be(p_.data() + 12)); }
ip::address_v4 IpPacketView::dst_v4() const { return ip::address_v4(load_u32_be(p_.data() + 16)); }
ip::address_v6 IpPacketView::src_v6() const { return v6_at(p_.data() + 8); }
ip::address_v6 IpPacketView::dst_v6() const { return v6_at(p_.data() + 24); }

ip::address IpPacketView::src() const {
  if (is_v4()) return src_v4();
  return src_v6();
}

ip::address IpPacketView::dst() const {
  if (is_v4()) return dst_v4();
  return dst_v6();
}

uint8_t IpPacketView::protocol() const { return is_v4() ? p_[9] : p_[6]; }

size_t IpPacketView::header_length() const { return is_v4() ? size_t(p_[0] & 0x0f) * 4 : kV6Header; }

uint16_t IpPacketView::length_field() const { return load_u16_be(p_.data() + (is_v4() ? 2 : 4)); }

std::optional<std::span<const uint8_t>> IpPacketView::payload() const {
  const size_t claimed = is_v4() ? size_t(length_field()) : kV6Header + length_field();
  const size_t end = length_field() == 0 ? p_.size() : std::min(claimed, p_.size());
  const size_t header = header_length();
  if (header < kV4MinHeader || end < header) return std::nullopt;
  return p_.subspan(header, end - header);
}

std::optional<std::span<const uint8_t>> IpPacketView::whole_payload() const {
  const size_t end = is_v4() ? size_t(length_field()) : kV6Header + length_field();
  const size_t header = header_length();
  if (header < kV4MinHeader || end < header || end > p_.size()) return std::nullopt;
  return p_.subspan(header, end - header);
}

uint16_t IpPacketView::identification() const { return is_v4() ? load_u16_be(p_.data() + 4) : 0; }

uint16_t IpPacketView::fragment_offset() const { return is_v4() ? load_u16_be(p_.data() + 6) & 0x1fff : 0; }

bool IpPacketView::more_fragments() const { return is_v4() && (load_u16_be(p_.data() + 6) & 0x2000) != 0; }

uint64_t flow_hash(std::span<const uint8_t> packet) {
  const auto view = IpPacketView::parse(packet);
  if (!view) return 0;
  // version, protocol, two addresses, two ports: at most 38 bytes.
  std::array<uint8_t, 38> key{view->version(), view->protocol()};
  // Both addresses, as they stand in the fixed header.
  const auto addrs = view->is_v4() ? view->bytes().subspan(12, 8) : view->bytes().subspan(8, 32);
  std::copy(addrs.begin(), addrs.end(), key.begin() + 2);
  size_t n = 2 + addrs.size();
  if (!view->is_fragment()) {
    if (const auto ports = view->ports()) {
      store_u16_be(&key[n], ports->src);
      store_u16_be(&key[n + 2], ports->dst);
      n += 4;
    }
  }
  return seahash(std::span<const uint8_t>(key.data(), n));
}

std::optional<L4Ports> IpPacketView::ports() const {
  if (fragment_offset() != 0) return std::nullopt;
  const auto body = payload();
  if (!body) return std::nullopt;
  return l4_ports(protocol(), *body);
}

}  // namespace tessarin
