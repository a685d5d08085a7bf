#include "proto/convert.h"

#include <algorithm>

namespace tessarin::proto {

namespace ip = boost::asio::ip;
using namespace pb::common;

std::array<std::uint8_t, 16> pb_parts_to_16_bytes(std::uint32_t p1, std::uint32_t p2, std::uint32_t p3,
                                                  std::uint32_t p4) {
  std::array<std::uint8_t, 16> b{};
  const std::uint32_t parts[4] = {p1, p2, p3, p4};
  for (int k = 0; k < 4; ++k) store_u32_be(b.data() + 4 * k, parts[k]);
  return b;
}
std::array<std::uint8_t, 16> pb_parts_to_16_bytes(const UUID& m) {
  return pb_parts_to_16_bytes(m.part1, m.part2, m.part3, m.part4);
}
std::array<std::uint8_t, 16> pb_parts_to_16_bytes(const Ipv6Addr& m) {
  return pb_parts_to_16_bytes(m.part1, m.part2, m.part3, m.part4);
}

boost::uuids::uuid uuid_from_pb(const UUID& m) {
  auto b = pb_parts_to_16_bytes(m);
  boost::uuids::uuid u{};
  std::copy(b.begin(), b.end(), u.begin());
  return u;
}
UUID uuid_to_pb(const boost::uuids::uuid& u) {
  std::array<std::uint8_t, 16> b{};
  std::copy(u.begin(), u.end(), b.begin());
  return pb_parts_from_16_bytes<UUID>(b);
}

ip::address_v4 ipv4_addr_from_pb(const Ipv4Addr& m) { return ip::address_v4(m.addr); }
Ipv4Addr ipv4_addr_to_pb(const ip::address_v4& a) { return Ipv4Addr{.addr = a.to_uint()}; }
ip::address_v6 ipv6_addr_from_pb(const Ipv6Addr& m) { return ip::address_v6(pb_parts_to_16_bytes(m)); }
Ipv6Addr ipv6_addr_to_pb(const ip::address_v6& a) {
  auto bytes = a.to_bytes();
  std::array<std::uint8_t, 16> b{};
  std::copy(bytes.begin(), bytes.end(), b.begin());
  return pb_parts_from_16_bytes<Ipv6Addr>(b);
}

Result<ip::address> ip_addr_from_pb(const IpAddr& m) {
  if (auto* v4 = std::get_if<IpAddr::kIpv4>(&m.ip)) return ip::address(ipv4_addr_from_pb(*v4));
  if (auto* v6 = std::get_if<IpAddr::kIpv6>(&m.ip)) return ip::address(ipv6_addr_from_pb(*v6));
  return make_error("IpAddr is None");
}
IpAddr ip_addr_to_pb(const ip::address& a) {
  IpAddr m;
  if (a.is_v4()) m.ip.emplace<IpAddr::kIpv4>(ipv4_addr_to_pb(a.to_v4()));
  else m.ip.emplace<IpAddr::kIpv6>(ipv6_addr_to_pb(a.to_v6()));
  return m;
}

Result<ip::network_v4> ipv4_inet_from_pb(const Ipv4Inet& m) {
  auto addr = m.address ? ipv4_addr_from_pb(*m.address) : ip::address_v4();
  unsigned prefix = m.network_length & 0xFF;
  if (prefix > 32) return make_error("invalid IPv4 prefix length " + std::to_string(prefix));
  return ip::network_v4(addr, static_cast<unsigned short>(prefix));
}
Result<ip::network_v4> ipv4_cidr_from_pb(const Ipv4Inet& m) {
  auto net = ipv4_inet_from_pb(m);
  if (!net) return net;
  std::uint32_t host_mask = net->prefix_length() == 32 ? 0 : (0xFFFFFFFFu >> net->prefix_length());
  if (net->address().to_uint() & host_mask) return make_error("IPv4 CIDR has host bits set");
  return net;
}
Result<ip::network_v6> ipv6_inet_from_pb(const Ipv6Inet& m) {
  auto addr = m.address ? ipv6_addr_from_pb(*m.address) : ip::address_v6();
  unsigned prefix = m.network_length & 0xFF;
  if (prefix > 128) return make_error("invalid IPv6 prefix length " + std::to_string(prefix));
  return ip::network_v6(addr, static_cast<unsigned short>(prefix));
}
Ipv4Inet ipv4_inet_to_pb(const ip::network_v4& n) {
  return Ipv4Inet{.address = ipv4_addr_to_pb(n.address()), .network_length = n.prefix_length()};
}
Ipv6Inet ipv6_inet_to_pb(const ip::network_v6& n) {
  return Ipv6Inet{.address = ipv6_addr_to_pb(n.address()), .network_length = n.prefix_length()};
}

Result<tessarin::Url> url_from_pb(const pb::common::Url& m) {
  auto u = tessarin::Url::parse(m.url);
  if (!u) return make_error("failed to parse url");
  return u;
}
std::optional<tessarin::Url> url_from_pb(const std::optional<pb::common::Url>& m) {
  if (!m) return std::nullopt;
  auto u = url_from_pb(*m);
  if (!u) return std::nullopt;
  return std::move(*u);
}
pb::common::Url url_to_pb(const tessarin::Url& u) { return pb::common::Url{.url = u.str()}; }

SocketAddress socket_addr_from_pb(const SocketAddr& m) {
  auto port = static_cast<unsigned short>(m.port & 0xFFFF);
  if (auto* v4 = std::get_if<SocketAddr::kIpv4>(&m.ip)) return SocketAddress(ipv4_addr_from_pb(*v4), port);
  if (auto* v6 = std::get_if<SocketAddr::kIpv6>(&m.ip)) return SocketAddress(ipv6_addr_from_pb(*v6), port);
  return SocketAddress(ip::address_v4(), 0);
}
SocketAddr socket_addr_to_pb(const SocketAddress& a) {
  SocketAddr m;
  m.port = a.port();
  auto addr = a.address();
  if (addr.is_v4()) m.ip.emplace<SocketAddr::kIpv4>(ipv4_addr_to_pb(addr.to_v4()));
  else m.ip.emplace<SocketAddr::kIpv6>(ipv6_addr_to_pb(ip::address_v6(addr.to_v6().to_bytes())));
  return m;
}

}  // namespace tessarin::proto
