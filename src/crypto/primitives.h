// Thin wrappers over libsodium (X25519, ChaCha20-Poly1305, SHA-256, HMAC,
// random bytes, wiping) and the multi-buffer crypto library (AES-GCM), in the
// shapes the Noise engine, the packet ciphers and the session keys need.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tessarin::crypto {

using ByteSpan = std::span<const uint8_t>;
using MutByteSpan = std::span<uint8_t>;
using Key32 = std::array<uint8_t, 32>;
using Digest32 = std::array<uint8_t, 32>;

inline constexpr size_t kAeadTagLen = 16;
inline constexpr size_t kAeadNonceLen = 12;

void wipe(void* p, size_t n);
void random_bytes(MutByteSpan out);
// Same source, served from a per-thread batch so that per-packet nonces cost
// no system call; the batch is discarded in a forked child. At most 64 bytes.
void random_bytes_fast(MutByteSpan out);
bool equal_ct(ByteSpan a, ByteSpan b);  // false on different lengths

// Fixed-size secret bytes, wiped when destroyed or overwritten. Deliberately
// has no formatter: print a length or "<redacted>".
template <size_t N>
class Secret {
 public:
  Secret() = default;
  explicit Secret(ByteSpan src) { assign(src); }
  Secret(const Secret& o) : b_(o.b_) {}
  Secret& operator=(const Secret& o) {
    if (this != &o) b_ = o.b_;
    return *this;
  }
  ~Secret() { wipe(b_.data(), N); }

  static Secret random() {
    Secret s;
    random_bytes(s.b_);
    return s;
  }
  void assign(ByteSpan src) {
    if (src.size() != N) tessarin::fatal("secret of wrong length");
    std::copy(src.begin(), src.end(), b_.begin());
  }
  void clear() { wipe(b_.data(), N); }

  uint8_t* data() { return b_.data(); }
  const uint8_t* data() const { return b_.data(); }
  static constexpr size_t size() { return N; }
  ByteSpan span() const { return {b_.data(), N}; }
  MutByteSpan mut_span() { return {b_.data(), N}; }
  bool operator==(const Secret& o) const { return equal_ct(span(), o.span()); }

 private:
  std::array<uint8_t, N> b_{};
};

using SecretKey32 = Secret<32>;

// Wipes every block before handing it back, so a buffer of secret bytes, and
// each copy a reallocation leaves behind, is zero once freed.
template <class T, class Base = std::allocator<T>>
struct WipingAllocator : Base {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = WipingAllocator<U, typename std::allocator_traits<Base>::template rebind_alloc<U>>;
  };
  WipingAllocator() = default;
  template <class U, class B>
  WipingAllocator(const WipingAllocator<U, B>&) noexcept {}

  void deallocate(T* p, size_t n) {
    wipe(p, n * sizeof(T));
    Base::deallocate(p, n);
  }
  friend bool operator==(const WipingAllocator&, const WipingAllocator&) { return true; }
};

// Variable-length secret bytes (decrypted handshake payloads).
using SecureBytes = std::vector<uint8_t, WipingAllocator<uint8_t>>;

// X25519 (RFC 7748). The function clamps the scalar and masks u's top bit.
Key32 x25519_public(const SecretKey32& priv);
inline constexpr std::string_view kX25519ZeroSharedText = "x25519 produced an all-zero shared secret";
// An all-zero output (a low-order point) is refused with kX25519ZeroSharedText.
Result<SecretKey32> x25519(const SecretKey32& priv, const Key32& peer_public);
SecretKey32 x25519_generate(Key32& out_public);

Digest32 sha256(ByteSpan data);
// SHA-256 of a || b without joining them first.
Digest32 sha256(ByteSpan a, ByteSpan b);

// Incremental HMAC-SHA256; the state is wiped on destruction.
class HmacSha256 {
 public:
  explicit HmacSha256(ByteSpan key);
  ~HmacSha256();
  HmacSha256(const HmacSha256&);
  HmacSha256& operator=(const HmacSha256&) = delete;
  HmacSha256& update(ByteSpan data);
  Digest32 finalize();
  // Constant-time comparison of the finished tag against `tag`.
  bool verify(ByteSpan tag);

 private:
  alignas(16) uint8_t state_[512];
};

Digest32 hmac_sha256(ByteSpan key, ByteSpan data);

// HKDF-SHA256 (RFC 5869). An empty salt means 32 zero bytes.
Digest32 hkdf_extract(ByteSpan salt, ByteSpan ikm);
// `out` may be at most 255 * 32 bytes.
void hkdf_expand(ByteSpan prk, ByteSpan info, MutByteSpan out);
void hkdf_sha256(ByteSpan salt, ByteSpan ikm, ByteSpan info, MutByteSpan out);

// ChaCha20-Poly1305 IETF; out = ciphertext || tag, plaintext.size() + 16 bytes.
void chacha_seal(const SecretKey32& key, ByteSpan nonce12, ByteSpan aad, ByteSpan plaintext,
                 MutByteSpan out);
// out receives cipher.size() - 16 bytes; false on a bad tag or short input.
bool chacha_open(const SecretKey32& key, ByteSpan nonce12, ByteSpan aad, ByteSpan cipher,
                 MutByteSpan out);

// AES-GCM with a 16- or 32-byte key, 12-byte nonce and 16-byte tag. The key
// schedule and hash powers are computed once; seal/open then work in place
// without allocating and only read the key, so threads may share one instance.
class AesGcm {
 public:
  static Result<AesGcm> create(ByteSpan key);
  AesGcm(AesGcm&& o) noexcept = default;
  AesGcm& operator=(AesGcm&& o) noexcept = default;
  AesGcm(const AesGcm&) = delete;
  AesGcm& operator=(const AesGcm&) = delete;
  ~AesGcm();

  void seal(ByteSpan nonce12, ByteSpan aad, MutByteSpan data, MutByteSpan tag16) const;
  bool open(ByteSpan nonce12, ByteSpan aad, MutByteSpan data, ByteSpan tag16) const;

 private:
  struct Key;
  struct KeyDeleter {
    void operator()(Key* k) const;
  };
  AesGcm() = default;
  std::unique_ptr<Key, KeyDeleter> key_;
  bool wide_ = false;  // 32-byte key
};

}  // namespace tessarin::crypto
