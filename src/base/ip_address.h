// Address classes that Asio's address types have no test for.
#pragma once

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v6.hpp>

namespace tessarin {

// 169.254.0.0/16.
inline bool is_link_local_v4(const boost::asio::ip::address_v4& a) { return (a.to_uint() >> 16) == 0xa9fe; }

// fc00::/7, the unique local range.
inline bool is_unique_local_v6(const boost::asio::ip::address_v6& a) { return (a.to_bytes()[0] & 0xfe) == 0xfc; }

// An address of a host on the internet: not unspecified, loopback,
// link-local, private (10/8, 172.16/12, 192.168/16, 100.64/10, fc00::/7),
// multicast, broadcast or reserved (0/8, 240/4). A v4-mapped IPv6 address
// is judged as its IPv4 address.
inline bool is_public_unicast_v4(const boost::asio::ip::address_v4& a) {
  const auto u = a.to_uint();
  const auto b0 = u >> 24;
  if (b0 == 0 || b0 == 10 || b0 == 127 || b0 >= 224) return false;
  if ((u >> 22) == ((100u << 2) | 1)) return false;  // 100.64.0.0/10
  if ((u >> 20) == ((172u << 4) | 1)) return false;  // 172.16.0.0/12
  if ((u >> 16) == ((192u << 8) | 168)) return false;
  return !is_link_local_v4(a);
}
inline bool is_public_unicast(const boost::asio::ip::address& a) {
  if (a.is_v4()) return is_public_unicast_v4(a.to_v4());
  const auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) return is_public_unicast_v4(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6));
  return !(v6.is_unspecified() || v6.is_loopback() || v6.is_multicast() || v6.is_link_local() || v6.is_site_local() ||
           is_unique_local_v6(v6));
}

}  // namespace tessarin
