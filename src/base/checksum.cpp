#include "base/checksum.h"

#include <bit>
#include <cstring>

namespace tessarin {

// Summed in host order and swapped once at the end (the one's-complement sum
// of swapped words is the swapped sum), 32-bit words into a 64-bit total that
// cannot overflow: a loop the compiler turns into vector adds.
uint16_t ones_sum(std::span<const uint8_t> b, uint32_t initial) {
  const uint8_t* p = b.data();
  uint64_t sum = 0;
  size_t i = 0;
  for (; i + 4 <= b.size(); i += 4) {
    uint32_t w;
    std::memcpy(&w, p + i, 4);
    sum += w;
  }
  if (i + 2 <= b.size()) {
    uint16_t w;
    std::memcpy(&w, p + i, 2);
    sum += w;
    i += 2;
  }
  if (i < b.size()) sum += std::endian::native == std::endian::little ? p[i] : uint32_t(p[i]) << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  uint64_t total = std::endian::native == std::endian::little ? std::byteswap(uint16_t(sum)) : uint16_t(sum);
  total += initial;
  while (total >> 16) total = (total & 0xFFFF) + (total >> 16);
  return uint16_t(total);
}

}  // namespace tessarin
