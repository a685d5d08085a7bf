// The Internet checksum (RFC 1071), one implementation for every header the
// node writes or checks: adapter offloads, the broadcast relay, the gateway.
#pragma once

#include <cstdint>
#include <span>

namespace tessarin {

// The folded one's-complement sum (not inverted) of `bytes` read as
// big-endian 16-bit words, an odd last byte padded with zero, plus
// `initial` (any unfolded sum, e.g. a pseudo-header's or an earlier call's).
uint16_t ones_sum(std::span<const uint8_t> bytes, uint32_t initial = 0);

// The checksum to write into a header whose checksum field is zero.
inline uint16_t internet_checksum(std::span<const uint8_t> bytes, uint32_t initial = 0) {
  return static_cast<uint16_t>(~ones_sum(bytes, initial));
}

}  // namespace tessarin
