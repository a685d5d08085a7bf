// The IPv4 default gateway and this host's address toward it, asked from
// the kernel's routing table (netlink). Blocking calls that do not wait on
// the network.
#pragma once

#include <boost/asio/ip/address_v4.hpp>

#include "base/error.h"

namespace tessarin::nat {

// The gateway of the main table's IPv4 default route with the lowest metric.
Result<boost::asio::ip::address_v4> default_gateway_v4();

// The source address the kernel picks for packets to `dst`.
Result<boost::asio::ip::address_v4> local_addr_toward(boost::asio::ip::address_v4 dst);

}  // namespace tessarin::nat
