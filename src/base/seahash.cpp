#include "base/seahash.h"

#include "base/byte_order.h"

namespace tessarin {

uint64_t seahash_diffuse(uint64_t x) {
  constexpr uint64_t kP = 0x6eed0e9da4d94a4fULL;
  x *= kP;
  x ^= (x >> 32) >> (x >> 60);
  x *= kP;
  return x;
}

void SeaHasher::push(uint64_t word) {
  uint64_t a = seahash_diffuse(state_[0] ^ word);
  state_ = {state_[1], state_[2], state_[3], a};
}

void SeaHasher::write(std::span<const uint8_t> bytes) {
  total_len_ += bytes.size();
  size_t i = 0;
  while (pending_len_ != 0 && i < bytes.size()) {
    pending_ |= uint64_t{bytes[i++]} << (8 * pending_len_);
    if (++pending_len_ == 8) {
      push(pending_);
      pending_ = 0;
      pending_len_ = 0;
    }
  }
  // Four words at a time with the lanes in locals: the four diffusion chains
  // are independent, so they run side by side. Same result as four pushes.
  if (i + 32 <= bytes.size()) {
    uint64_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
    const uint8_t* p = bytes.data();
    for (; i + 32 <= bytes.size(); i += 32) {
      a = seahash_diffuse(a ^ load_u64_le(p + i));
      b = seahash_diffuse(b ^ load_u64_le(p + i + 8));
      c = seahash_diffuse(c ^ load_u64_le(p + i + 16));
      d = seahash_diffuse(d ^ load_u64_le(p + i + 24));
    }
    state_ = {a, b, c, d};
  }
  for (; i + 8 <= bytes.size(); i += 8) push(load_u64_le(bytes.data() + i));
  for (; i < bytes.size(); ++i) pending_ |= uint64_t{bytes[i]} << (8 * pending_len_++);
}

uint64_t SeaHasher::finish() const {
  SeaHasher h = *this;
  if (h.pending_len_ != 0) h.push(h.pending_);  // the last word is zero-padded
  return seahash_diffuse(h.state_[0] ^ h.state_[1] ^ h.state_[2] ^ h.state_[3] ^ total_len_);
}

uint64_t seahash_seeded(std::span<const uint8_t> bytes, const SeaHasher::Seeds& seeds) {
  SeaHasher h(seeds);
  h.write(bytes);
  return h.finish();
}

uint64_t seahash(std::span<const uint8_t> bytes) { return seahash_seeded(bytes, SeaHasher::kDefaultSeeds); }

}  // namespace tessarin
