// SipHash with a 128-bit key and 64-bit output, in the 1-3 and 2-4 round
// variants (compression rounds C, finalisation rounds D).
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace tessarin {

// Incremental SipHash; the result does not depend on how the input is split.
template <int C, int D>
class SipHasher {
 public:
  // k0 and k1 are the key's two halves, each read little-endian.
  SipHasher(uint64_t k0, uint64_t k1);
  explicit SipHasher(std::span<const uint8_t, 16> key);

  void write(std::span<const uint8_t> bytes);
  // Does not change the hasher: more bytes may be written afterwards.
  uint64_t finish() const;

 private:
  void compress(uint64_t word);

  std::array<uint64_t, 4> v_;
  uint64_t pending_ = 0;  // bytes of an incomplete word, little-endian
  unsigned pending_len_ = 0;
  uint64_t total_len_ = 0;
};

using SipHasher13 = SipHasher<1, 3>;
using SipHasher24 = SipHasher<2, 4>;

extern template class SipHasher<1, 3>;
extern template class SipHasher<2, 4>;

template <int C, int D>
uint64_t siphash(std::span<const uint8_t, 16> key, std::span<const uint8_t> bytes) {
  SipHasher<C, D> h(key);
  h.write(bytes);
  return h.finish();
}

inline uint64_t siphash13(std::span<const uint8_t, 16> key, std::span<const uint8_t> bytes) {
  return siphash<1, 3>(key, bytes);
}
inline uint64_t siphash24(std::span<const uint8_t, 16> key, std::span<const uint8_t> bytes) {
  return siphash<2, 4>(key, bytes);
}

}  // namespace tessarin
