// SeaHash: a fast 64-bit non-cryptographic hash (Ticki's algorithm). Not for
// anything an attacker could steer into collisions.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace tessarin {

// Incremental SeaHash; the result does not depend on how the input is split.
class SeaHasher {
 public:
  using Seeds = std::array<uint64_t, 4>;
  static constexpr Seeds kDefaultSeeds = {0x16f11fe89b0d677cULL, 0xb480a793d8e6c86cULL, 0x6fe2e5aaf078ebc9ULL,
                                          0x14f994a4c5259381ULL};

  SeaHasher() : SeaHasher(kDefaultSeeds) {}
  // The seeds are the initial state (a, b, c, d) as they stand.
  explicit SeaHasher(const Seeds& seeds) : state_(seeds) {}

  void write(std::span<const uint8_t> bytes);
  // Does not change the hasher: more bytes may be written afterwards.
  uint64_t finish() const;

 private:
  void push(uint64_t word);

  Seeds state_;
  uint64_t pending_ = 0;    // bytes of an incomplete word, little-endian
  unsigned pending_len_ = 0;
  uint64_t total_len_ = 0;
};

uint64_t seahash(std::span<const uint8_t> bytes);
uint64_t seahash_seeded(std::span<const uint8_t> bytes, const SeaHasher::Seeds& seeds);

// The diffusion step on its own (a bijection on 64-bit words).
uint64_t seahash_diffuse(uint64_t x);

}  // namespace tessarin
