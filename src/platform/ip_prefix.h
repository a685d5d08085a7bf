// IP prefixes as the interface configuration takes them: an address with a
// prefix length, and its network form with the host bits cleared.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

namespace tessarin::platform {

namespace ip = boost::asio::ip;

// Host bits cleared; a prefix length above the family's width keeps every bit.
ip::address_v4 mask_host_bits(ip::address_v4 addr, uint8_t prefix_len);
ip::address_v6 mask_host_bits(const ip::address_v6& addr, uint8_t prefix_len);

// The prefix length of a netmask whose one bits are contiguous from the top
// (0.0.0.0 gives 0); none for any other mask.
std::optional<uint8_t> contiguous_prefix_length(ip::address_v4 mask);

// True for names the kernel accepts as an interface name and that are safe to
// place in a /proc path or a quoted firewall string: 1 to 15 characters of
// letters, digits, '_', '-' and '.', and not "." or "..".
bool is_safe_interface_name(std::string_view name);

}  // namespace tessarin::platform
