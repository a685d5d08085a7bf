// Conversions between the address, network, URL and identifier messages of
// package `common` and the system's value types.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/uuid/uuid.hpp>

#include "base/byte_order.h"
#include "base/error.h"
#include "base/url.h"
#include "pb/common.pb.h"

namespace tessarin::proto {

using SocketAddress = boost::asio::ip::udp::endpoint;

// Part k+1 is bytes 4k..4k+3 read big-endian.
std::array<std::uint8_t, 16> pb_parts_to_16_bytes(std::uint32_t p1, std::uint32_t p2, std::uint32_t p3,
                                                  std::uint32_t p4);
std::array<std::uint8_t, 16> pb_parts_to_16_bytes(const pb::common::UUID& m);
std::array<std::uint8_t, 16> pb_parts_to_16_bytes(const pb::common::Ipv6Addr& m);
template <class M>
M pb_parts_from_16_bytes(const std::array<std::uint8_t, 16>& b) {
  M m;
  auto part = [&](int k) { return load_u32_be(b.data() + 4 * k); };
  m.part1 = part(0);
  m.part2 = part(1);
  m.part3 = part(2);
  m.part4 = part(3);
  return m;
}

boost::uuids::uuid uuid_from_pb(const pb::common::UUID& m);
pb::common::UUID uuid_to_pb(const boost::uuids::uuid& u);

boost::asio::ip::address_v4 ipv4_addr_from_pb(const pb::common::Ipv4Addr& m);
pb::common::Ipv4Addr ipv4_addr_to_pb(const boost::asio::ip::address_v4& a);
boost::asio::ip::address_v6 ipv6_addr_from_pb(const pb::common::Ipv6Addr& m);
pb::common::Ipv6Addr ipv6_addr_to_pb(const boost::asio::ip::address_v6& a);
// Fails with "IpAddr is None" when the oneof is unset.
Result<boost::asio::ip::address> ip_addr_from_pb(const pb::common::IpAddr& m);
pb::common::IpAddr ip_addr_to_pb(const boost::asio::ip::address& a);

// The network values keep their host bits; prefix lengths are the low 8 bits of
// network_length before the range check.
Result<boost::asio::ip::network_v4> ipv4_inet_from_pb(const pb::common::Ipv4Inet& m);
// Also fails when host bits are set.
Result<boost::asio::ip::network_v4> ipv4_cidr_from_pb(const pb::common::Ipv4Inet& m);
Result<boost::asio::ip::network_v6> ipv6_inet_from_pb(const pb::common::Ipv6Inet& m);
pb::common::Ipv4Inet ipv4_inet_to_pb(const boost::asio::ip::network_v4& n);
pb::common::Ipv6Inet ipv6_inet_to_pb(const boost::asio::ip::network_v6& n);

// Fails with "failed to parse url".
Result<Url> url_from_pb(const pb::common::Url& m);
std::optional<Url> url_from_pb(const std::optional<pb::common::Url>& m);  // absent or unparsable: nullopt
pb::common::Url url_to_pb(const Url& u);

// An unset oneof gives 0.0.0.0:0; the port is the low 16 bits.
SocketAddress socket_addr_from_pb(const pb::common::SocketAddr& m);
pb::common::SocketAddr socket_addr_to_pb(const SocketAddress& a);

}  // namespace tessarin::proto
