// Address classes that Asio's address types have no test for.
#pragma once

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

namespace tessarin {

// 169.254.0.0/16.
inline bool is_link_local_v4(const boost::asio::ip::address_v4& a) { return (a.to_uint() >> 16) == 0xa9fe; }

// fc00::/7, the unique local range.
inline bool is_unique_local_v6(const boost::asio::ip::address_v6& a) { return (a.to_bytes()[0] & 0xfe) == 0xfc; }

}  // namespace tessarin
