// Which packet types count as user data, for the relay-data switch, the
// forward counters and the relay rate limits.
#pragma once

#include <cstdint>

namespace tessarin::peers {

constexpr bool in_type_mask(uint8_t type, uint32_t mask, uint8_t max) { return type <= max && (mask >> type) & 1; }
// Data, the stream-proxy types, re-typed data and whole super-packets.
constexpr bool is_data_type(uint8_t t) { return in_type_mask(t, 0x4F1802, 22); }
// The same and ForeignNetworkPacket.
constexpr bool is_data_or_foreign_type(uint8_t t) { return in_type_mask(t, 0x4F1C02, 22); }

}  // namespace tessarin::peers
