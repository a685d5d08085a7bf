#include "base/siphash.h"

#include <bit>

#include "base/byte_order.h"

namespace tessarin {
namespace {

void sip_round(std::array<uint64_t, 4>& v) {
  v[0] += v[1];
  v[1] = std::rotl(v[1], 13);
  v[1] ^= v[0];
  v[0] = std::rotl(v[0], 32);
  v[2] += v[3];
  v[3] = std::rotl(v[3], 16);
  v[3] ^= v[2];
  v[0] += v[3];
  v[3] = std::rotl(v[3], 21);
  v[3] ^= v[0];
  v[2] += v[1];
  v[1] = std::rotl(v[1], 17);
  v[1] ^= v[2];
  v[2] = std::rotl(v[2], 32);
}

}  // namespace

template <int C, int D>
SipHasher<C, D>::SipHasher(uint64_t k0, uint64_t k1)
    : v_{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
         k1 ^ 0x7465646279746573ULL} {}

template <int C, int D>
SipHasher<C, D>::SipHasher(std::span<const uint8_t, 16> key)
    : SipHasher(load_u64_le(key.data()), load_u64_le(key.data() + 8)) {}

template <int C, int D>
void SipHasher<C, D>::compress(uint64_t word) {
  v_[3] ^= word;
  for (int i = 0; i < C; ++i) sip_round(v_);
  v_[0] ^= word;
}

template <int C, int D>
void SipHasher<C, D>::write(std::span<const uint8_t> bytes) {
  total_len_ += bytes.size();
  size_t i = 0;
  while (pending_len_ != 0 && i < bytes.size()) {
    pending_ |= uint64_t{bytes[i++]} << (8 * pending_len_);
    if (++pending_len_ == 8) {
      compress(pending_);
      pending_ = 0;
      pending_len_ = 0;
    }
  }
  for (; i + 8 <= bytes.size(); i += 8) compress(load_u64_le(bytes.data() + i));
  for (; i < bytes.size(); ++i) pending_ |= uint64_t{bytes[i]} << (8 * pending_len_++);
}

template <int C, int D>
uint64_t SipHasher<C, D>::finish() const {
  SipHasher h = *this;
  // Last word: the pending bytes with the length's low byte on top.
  h.compress(h.pending_ | (total_len_ << 56));
  h.v_[2] ^= 0xff;
  for (int i = 0; i < D; ++i) sip_round(h.v_);
  return h.v_[0] ^ h.v_[1] ^ h.v_[2] ^ h.v_[3];
}

template class SipHasher<1, 3>;
template class SipHasher<2, 4>;

}  // namespace tessarin
