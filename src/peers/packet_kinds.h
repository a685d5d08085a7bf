// Which packet types count as user data, for the relay-data switch, the
// forward counters and the relay rate limits.
#pragma once

#include <cstdint>

namespace tessarin::peers {

constexpr bool in_type_mask(uint8_t type, uint32_t mask, uint8_t max) { return type <= max && (mask >> type) & 1; }
// Data, the stream-proxy types and re-typed data.
constexpr bool is_data_type(uint8_t t) { return in_type_mask(t, 0xF1802, 19); }
// The same and ForeignNetworkPacket.
constexpr bool is_data_or_foreign_type(uint8_t t) { return in_type_mask(t, 0xF1C02, 19); }

}  // namespace tessarin::peers
