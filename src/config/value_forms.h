// Text forms of the configuration's values: parsing with the system's refusal
// texts, and the canonical writing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/records.h"

namespace tessarin::config {


// "a.b.c.d" (prefix 32) or "a.b.c.d/len"; host bits beyond the prefix are refused.
Result<Ipv4Network> parse_ipv4_network(std::string_view text);
// The bare address for prefix 32.
std::string format_ipv4_network(const Ipv4Network& net);

// "a.b.c.d:port" or "[v6]:port"; names are never resolved.
Result<SocketAddress> parse_socket_address(std::string_view text);
std::string format_socket_address(const SocketAddress& addr);

Result<IpAddress> parse_ip_address(std::string_view text);

// Hyphenated, simple (32 digits), braced or URN layout; either case.
Result<Uuid> parse_uuid(std::string_view text);
// 36 lower-case characters, hyphenated.
std::string format_uuid(const Uuid& id);

// Address with a network length; host bits are kept. A bare address reads as
// the full length. Unparsable text gives nullopt.
std::optional<Ipv4Network> parse_ipv4_inet(std::string_view text);
std::optional<boost::asio::ip::network_v6> parse_ipv6_inet(std::string_view text);
// As above, but an address with host bits set is no network.
std::optional<Ipv6Network> parse_ipv6_network(std::string_view text);
std::string format_ipv6_inet(const boost::asio::ip::network_v6& net);


}  // namespace tessarin::config
