// Number and value-type texts shared by the Debug form and the structured writer
// (quoted strings: base/escape.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tessarin::proto::text {

// Shortest round-trip text with a fractional part or an exponent ("1.0", "1e20").
void append_float(std::string& out, double v, bool is_f32);

// Texts of the value types behind UUID, Ipv4Addr and Ipv6Addr.
std::string uuid_text(std::uint32_t p1, std::uint32_t p2, std::uint32_t p3, std::uint32_t p4);
std::string ipv4_text(std::uint32_t addr);
std::string ipv6_text(std::uint32_t p1, std::uint32_t p2, std::uint32_t p3, std::uint32_t p4);

// RFC 3339 UTC text of a Timestamp.
std::string timestamp_text(std::int64_t seconds, std::int32_t nanos);
bool parse_timestamp(std::string_view s, std::int64_t& seconds, std::int32_t& nanos);

}  // namespace tessarin::proto::text
