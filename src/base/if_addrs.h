// The host's interface addresses, one walk over the OS list for everyone
// who needs it (local address discovery, binding to a device by address).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "base/error.h"

struct sockaddr;

namespace tessarin {

// One entry of the OS list, in the kernel's order. An interface shows up once
// per address family it has, and may have entries without an address.
struct IfAddr {
  std::string name;
  unsigned flags = 0;                              // IFF_*
  std::optional<boost::asio::ip::address> address;  // IPv4 and IPv6 entries only
  std::optional<boost::asio::ip::address> netmask;
  std::optional<std::array<uint8_t, 6>> mac;  // link-layer entries with a 6-byte address
};

// Fails with "getifaddrs failed: <errno text>".
Result<std::vector<IfAddr>> interface_addresses();

// The IP address in a sockaddr (IPv6 without its scope id); none for other families.
std::optional<boost::asio::ip::address> address_of(const sockaddr* sa);

}  // namespace tessarin
