#include "crypto/primitives.h"

#include "base/shared_library.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include <pthread.h>

#include <fmt/format.h>
#include <intel-ipsec-mb.h>
#include <sodium.h>

namespace tessarin::crypto {
namespace {

void ensure_sodium() {
  static const bool ok = sodium_init() >= 0;
  if (!ok) tessarin::fatal("libsodium failed to initialise");
}

crypto_auth_hmacsha256_state* hmac_state(uint8_t* raw) {
  return reinterpret_cast<crypto_auth_hmacsha256_state*>(raw);
}
static_assert(sizeof(crypto_auth_hmacsha256_state) <= 512);

}  // namespace

void wipe(void* p, size_t n) { sodium_memzero(p, n); }

// The kernel's generator (libsodium calls getrandom). The per-packet nonces
// of the node cipher come from random_bytes_fast, which asks here once per
// 4 KB, so a system call per batch costs next to nothing; OpenSSL's
// generator would map and set up some 2 MB of its library for this alone.
void random_bytes(MutByteSpan out) {
  if (out.empty()) return;
  ensure_sodium();
  randombytes_buf(out.data(), out.size());
}

namespace {
std::atomic<uint64_t> g_fork_epoch{0};

struct RandomBatch {
  std::array<uint8_t, 4096> bytes{};
  size_t used = bytes.size();
  uint64_t fork_epoch = 0;
  ~RandomBatch() { wipe(bytes.data(), bytes.size()); }
};
}  // namespace

void random_bytes_fast(MutByteSpan out) {
  static const bool registered = [] {
    pthread_atfork(nullptr, nullptr, [] { g_fork_epoch.fetch_add(1); });
    return true;
  }();
  (void)registered;
  thread_local RandomBatch batch;
  if (out.size() > 64) tessarin::fatal("random_bytes_fast: request too large");
  uint64_t epoch = g_fork_epoch.load(std::memory_order_relaxed);
  if (batch.used + out.size() > batch.bytes.size() || batch.fork_epoch != epoch) {
    random_bytes(batch.bytes);
    batch.used = 0;
    batch.fork_epoch = epoch;
  }
  std::memcpy(out.data(), batch.bytes.data() + batch.used, out.size());
  wipe(batch.bytes.data() + batch.used, out.size());  // each byte is handed out once
  batch.used += out.size();
}

bool equal_ct(ByteSpan a, ByteSpan b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

Key32 x25519_public(const SecretKey32& priv) {
  ensure_sodium();
  Key32 pub{};
  crypto_scalarmult_curve25519_base(pub.data(), priv.data());
  return pub;
}

Result<SecretKey32> x25519(const SecretKey32& priv, const Key32& peer_public) {
  ensure_sodium();
  SecretKey32 out;
  // libsodium itself refuses an all-zero result.
  if (crypto_scalarmult_curve25519(out.data(), priv.data(), peer_public.data()) != 0 ||
      sodium_is_zero(out.data(), out.size())) {
    return make_error(std::string(kX25519ZeroSharedText));
  }
  return out;
}

SecretKey32 x25519_generate(Key32& out_public) {
  auto priv = SecretKey32::random();
  out_public = x25519_public(priv);
  return priv;
}

Digest32 sha256(ByteSpan data) {
  Digest32 d{};
  crypto_hash_sha256(d.data(), data.data(), data.size());
  return d;
}

Digest32 sha256(ByteSpan a, ByteSpan b) {
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, a.data(), a.size());
  crypto_hash_sha256_update(&st, b.data(), b.size());
  Digest32 d{};
  crypto_hash_sha256_final(&st, d.data());
  return d;
}

HmacSha256::HmacSha256(ByteSpan key) {
  crypto_auth_hmacsha256_init(hmac_state(state_), key.data(), key.size());
}
HmacSha256::HmacSha256(const HmacSha256& o) { std::memcpy(state_, o.state_, sizeof state_); }
HmacSha256::~HmacSha256() { wipe(state_, sizeof state_); }

HmacSha256& HmacSha256::update(ByteSpan data) {
  crypto_auth_hmacsha256_update(hmac_state(state_), data.data(), data.size());
  return *this;
}

Digest32 HmacSha256::finalize() {
  Digest32 d{};
  crypto_auth_hmacsha256_final(hmac_state(state_), d.data());
  return d;
}

bool HmacSha256::verify(ByteSpan tag) {
  auto d = finalize();
  bool ok = equal_ct(d, tag);
  wipe(d.data(), d.size());
  return ok;
}

Digest32 hmac_sha256(ByteSpan key, ByteSpan data) { return HmacSha256(key).update(data).finalize(); }

Digest32 hkdf_extract(ByteSpan salt, ByteSpan ikm) {
  static const std::array<uint8_t, 32> kZeroSalt{};
  return hmac_sha256(salt.empty() ? ByteSpan(kZeroSalt) : salt, ikm);
}

void hkdf_expand(ByteSpan prk, ByteSpan info, MutByteSpan out) {
  if (out.size() > 255 * 32) tessarin::fatal("hkdf output too long");
  Digest32 t{};
  size_t t_len = 0;
  uint8_t counter = 1;
  for (size_t done = 0; done < out.size(); ++counter) {
    HmacSha256 h(prk);
    h.update({t.data(), t_len}).update(info).update({&counter, 1});
    t = h.finalize();
    t_len = t.size();
    size_t n = std::min(t.size(), out.size() - done);
    std::memcpy(out.data() + done, t.data(), n);
    done += n;
  }
  wipe(t.data(), t.size());
}

void hkdf_sha256(ByteSpan salt, ByteSpan ikm, ByteSpan info, MutByteSpan out) {
  auto prk = hkdf_extract(salt, ikm);
  hkdf_expand(prk, info, out);
  wipe(prk.data(), prk.size());
}

void chacha_seal(const SecretKey32& key, ByteSpan nonce12, ByteSpan aad, ByteSpan plaintext,
                 MutByteSpan out) {
  ensure_sodium();
  if (nonce12.size() != kAeadNonceLen || out.size() != plaintext.size() + kAeadTagLen) {
    tessarin::fatal("chacha_seal: bad buffer sizes");
  }
  crypto_aead_chacha20poly1305_ietf_encrypt_detached(
      out.data(), out.data() + plaintext.size(), nullptr, plaintext.data(), plaintext.size(),
      aad.data(), aad.size(), nullptr, nonce12.data(), key.data());
}

bool chacha_open(const SecretKey32& key, ByteSpan nonce12, ByteSpan aad, ByteSpan cipher,
                 MutByteSpan out) {
  ensure_sodium();
  if (nonce12.size() != kAeadNonceLen || cipher.size() < kAeadTagLen ||
      out.size() != cipher.size() - kAeadTagLen) {
    return false;
  }
  size_t n = cipher.size() - kAeadTagLen;
  return crypto_aead_chacha20poly1305_ietf_decrypt_detached(
             out.data(), nullptr, cipher.data(), n, cipher.data() + n, aad.data(), aad.size(),
             nonce12.data(), key.data()) == 0;
}

// AES-GCM comes from the multi-buffer crypto library, which beats OpenSSL's
// AES-GCM on every code path it has (VAES/AVX-512, AVX2, AVX, SSE). It is
// opened with the first key, so a node that never seals with AES-GCM never
// maps it, and the functions of this CPU's widest path are called directly:
// setting up the library's manager touches some 3 MB of it.
namespace {
struct GcmFns {
  aes_gcm_pre_t pre128 = nullptr, pre256 = nullptr;
  aes_gcm_enc_dec_t enc128 = nullptr, enc256 = nullptr, dec128 = nullptr, dec256 = nullptr;
};

// Names the library gives its GCM functions for the widest path this CPU
// runs; empty where only its manager knows (no AES-NI).
std::string gcm_suffix() {
  __builtin_cpu_init();
  if (!__builtin_cpu_supports("aes") || !__builtin_cpu_supports("pclmul")) return "";
  const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                      __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq");
  if (avx512 && __builtin_cpu_supports("vaes") && __builtin_cpu_supports("vpclmulqdq")) return "vaes_avx512";
  if (avx512) return "avx512";
  if (__builtin_cpu_supports("avx2")) return "avx_gen4";
  if (__builtin_cpu_supports("avx")) return "avx_gen2";
  if (__builtin_cpu_supports("sse4.1")) return "sse";
  return "";
}

GcmFns load_gcm() {
  auto lib = SharedLibrary::open("libIPSec_MB.so.1");
  if (!lib) tessarin::fatal("aes-gcm library failed to initialise");
  GcmFns f;
  if (const std::string sfx = gcm_suffix(); !sfx.empty()) {
    auto get = [&](const char* what, int bits, auto& fn) {
      return lib->get(fmt::format("aes_gcm_{}_{}_{}", what, bits, sfx).c_str(), fn);
    };
    if (get("pre", 128, f.pre128) && get("pre", 256, f.pre256) && get("enc", 128, f.enc128) &&
        get("enc", 256, f.enc256) && get("dec", 128, f.dec128) && get("dec", 256, f.dec256))
      return f;
  }
  // The manager picks the path itself.
  IMB_MGR* (*alloc)(uint64_t) = nullptr;
  void (*init)(IMB_MGR*, IMB_ARCH*) = nullptr;
  if (!lib->get("alloc_mb_mgr", alloc) || !lib->get("init_mb_mgr_auto", init))
    tessarin::fatal("aes-gcm library failed to initialise");
  IMB_MGR* mgr = alloc(0);
  if (!mgr) tessarin::fatal("aes-gcm library failed to initialise");
  init(mgr, nullptr);
  return GcmFns{mgr->gcm128_pre, mgr->gcm256_pre, mgr->gcm128_enc, mgr->gcm256_enc, mgr->gcm128_dec, mgr->gcm256_dec};
}

// Only the choice of functions is shared: every thread uses them at once.
const GcmFns& gcm() {
  static const GcmFns f = load_gcm();
  return f;
}
}  // namespace

struct alignas(64) AesGcm::Key {
  gcm_key_data data;
};

void AesGcm::KeyDeleter::operator()(Key* k) const {
  wipe(k, sizeof *k);
  delete k;
}

Result<AesGcm> AesGcm::create(ByteSpan key) {
  if (key.size() != 16 && key.size() != 32) return make_error("invalid aes-gcm key length");
  AesGcm g;
  g.key_.reset(new Key{});
  g.wide_ = key.size() == 32;
  const GcmFns& f = gcm();
  (g.wide_ ? f.pre256 : f.pre128)(key.data(), &g.key_->data);
  return g;
}

AesGcm::~AesGcm() = default;

namespace {
// The library checks its arguments and, on a bad one, returns without
// writing; ours are checked before the call, and no pointer it takes is null.
const uint8_t* nonnull(ByteSpan s) {
  static const uint8_t none = 0;
  return s.empty() ? &none : s.data();
}

// The tag check of every received packet, inline: two words compared
// without an early exit, so the time says nothing about where they differ.
bool tags_equal(const uint8_t* a, const uint8_t* b) {
  uint64_t a0, a1, b0, b1;
  std::memcpy(&a0, a, 8);
  std::memcpy(&a1, a + 8, 8);
  std::memcpy(&b0, b, 8);
  std::memcpy(&b1, b + 8, 8);
  return ((a0 ^ b0) | (a1 ^ b1)) == 0;
}
}  // namespace

void AesGcm::seal(ByteSpan nonce12, ByteSpan aad, MutByteSpan data, MutByteSpan tag16) const {
  if (nonce12.size() != kAeadNonceLen || tag16.size() != kAeadTagLen) tessarin::fatal("aes-gcm seal failed");
  const GcmFns& f = gcm();
  gcm_context_data c;
  uint8_t* d = data.empty() ? tag16.data() : data.data();
  (wide_ ? f.enc256 : f.enc128)(&key_->data, &c, d, d, data.size(), nonce12.data(), nonnull(aad),
                                        aad.size(), tag16.data(), kAeadTagLen);
}

bool AesGcm::open(ByteSpan nonce12, ByteSpan aad, MutByteSpan data, ByteSpan tag16) const {
  if (nonce12.size() != kAeadNonceLen || tag16.size() != kAeadTagLen) return false;
  const GcmFns& f = gcm();
  gcm_context_data c;
  // Starts as the complement of the received tag, so a call that wrote
  // nothing can never pass.
  std::array<uint8_t, kAeadTagLen> want;
  for (size_t i = 0; i < kAeadTagLen; ++i) want[i] = static_cast<uint8_t>(~tag16[i]);
  uint8_t* d = data.empty() ? want.data() : data.data();
  (wide_ ? f.dec256 : f.dec128)(&key_->data, &c, d, d, data.size(), nonce12.data(), nonnull(aad),
                                        aad.size(), want.data(), kAeadTagLen);
  return tags_equal(want.data(), tag16.data());
}

}  // namespace tessarin::crypto
