#include "peers/packet_cipher.h"

#include <array>
#include <atomic>
#include <cstring>
#include <vector>

#include "base/log.h"

TESSARIN_LOGGER("tessarin::peers::packet_cipher")

namespace tessarin::peers {
namespace {

using tunnel::PeerFlags;
using tunnel::ZCPacket;

constexpr size_t kTagLen = crypto::kAeadTagLen;
constexpr size_t kNonceLen = crypto::kAeadNonceLen;
constexpr size_t kTailLen = kTagLen + kNonceLen;

std::array<uint8_t, 10> node_aad(const tunnel::PeerManagerHeaderView& h) {
  std::array<uint8_t, 10> aad{};
  store_u32_le(aad.data(), h.from_peer_id());
  aad[4] = h.packet_type();
  aad[5] = h.flags() & PeerFlags::kCompressed;
  store_u32_le(aad.data() + 6, h.len());
  return aad;
}

// AES-GCM contexts are not thread-safe; a few slots keep one per
// concurrent user without allocating or locking per packet.
class AesGcmCipher final : public PacketCipher {
 public:
  AesGcmCipher(std::string_view name, crypto::ByteSpan key) : name_(name), key_(key.begin(), key.end()) {}
  ~AesGcmCipher() override {
    for (auto& slot : pool_) delete slot.load(std::memory_order_acquire);
    crypto::wipe(key_.data(), key_.size());
  }

  std::string_view name() const override { return name_; }

  Result<void> encrypt(ZCPacket& p) override {
    auto h = p.mut_peer_manager_header();
    if (!h) return make_error(std::string(to_string(DropReason::MissingHeader)));
    if (h->is_encrypted()) return {};
    auto aad = node_aad(*h);
    size_t n = p.payload().size();
    p.inner().resize(p.size() + kTailLen);  // fits the tail room of our packets
    auto payload = p.mut_payload();
    uint8_t* tail = payload.data() + n;
    crypto::random_bytes_fast({tail + kTagLen, kNonceLen});
    auto g = take();
    g->seal({tail + kTagLen, kNonceLen}, aad, payload.first(n), {tail, kTagLen});
    give(std::move(g));
    p.mut_peer_manager_header()->set_encrypted(true);
    return {};
  }

  Result<void> decrypt(ZCPacket& p) override {
    auto h = p.mut_peer_manager_header();
    if (!h) return drop(drops_, DropReason::MissingHeader);
    if (!h->is_encrypted()) return {};
    auto payload = p.mut_payload();
    if (payload.size() < kTailLen) return drop(drops_, DropReason::PacketTooShort);
    size_t n = payload.size() - kTailLen;
    const uint8_t* tail = payload.data() + n;
    auto g = take();
    bool ok = g->open({tail + kTagLen, kNonceLen}, node_aad(*h), payload.first(n), {tail, kTagLen});
    give(std::move(g));
    if (!ok) return drop(drops_, DropReason::DecryptionFailed);
    p.inner().truncate(p.size() - kTailLen);
    p.mut_peer_manager_header()->set_encrypted(false);
    return {};
  }

 private:
  static constexpr size_t kSlots = 8;

  // Each thread starts looking at its own slot, so threads seldom touch
  // the same one.
  static size_t home_slot() {
    static std::atomic<size_t> next{0};
    thread_local const size_t home = next.fetch_add(1, std::memory_order_relaxed);
    return home;
  }

  std::unique_ptr<crypto::AesGcm> take() {
    const size_t home = home_slot();
    for (size_t i = 0; i < kSlots; ++i) {
      auto& slot = pool_[(home + i) % kSlots];
      if (slot.load(std::memory_order_relaxed) == nullptr) continue;
      if (auto* g = slot.exchange(nullptr, std::memory_order_acquire)) return std::unique_ptr<crypto::AesGcm>(g);
    }
    auto g = crypto::AesGcm::create(key_);
    if (!g) tessarin::fatal("aes-gcm key setup failed");
    return std::make_unique<crypto::AesGcm>(std::move(*g));
  }
  // A context that finds every slot taken is freed.
  void give(std::unique_ptr<crypto::AesGcm> g) {
    const size_t home = home_slot();
    for (size_t i = 0; i < kSlots; ++i) {
      auto& slot = pool_[(home + i) % kSlots];
      crypto::AesGcm* empty = nullptr;
      if (slot.load(std::memory_order_relaxed) == nullptr &&
          slot.compare_exchange_strong(empty, g.get(), std::memory_order_release, std::memory_order_relaxed)) {
        (void)g.release();
        return;
      }
    }
  }

  std::string_view name_;
  std::vector<uint8_t> key_;
  std::array<std::atomic<crypto::AesGcm*>, kSlots> pool_{};
};

// No confidentiality or integrity; kept because peers may be configured with it.
class XorCipher final : public PacketCipher {
 public:
  explicit XorCipher(crypto::ByteSpan key) { std::memcpy(key_.data(), key.data(), key_.size()); }
  ~XorCipher() override { crypto::wipe(key_.data(), key_.size()); }
  std::string_view name() const override { return kAlgoXor; }

  Result<void> encrypt(ZCPacket& p) override {
    auto h = p.mut_peer_manager_header();
    if (!h) return make_error(std::string(to_string(DropReason::MissingHeader)));
    if (h->is_encrypted()) return {};
    apply(p);
    p.mut_peer_manager_header()->set_encrypted(true);
    return {};
  }
  Result<void> decrypt(ZCPacket& p) override {
    auto h = p.mut_peer_manager_header();
    if (!h) return drop(drops_, DropReason::MissingHeader);
    if (!h->is_encrypted()) return {};
    apply(p);
    p.mut_peer_manager_header()->set_encrypted(false);
    return {};
  }

 private:
  void apply(ZCPacket& p) {
    auto payload = p.mut_payload();
    for (size_t i = 0; i < payload.size(); ++i) payload[i] ^= key_[i % key_.size()];
  }
  std::array<uint8_t, 16> key_{};
};

class NullCipher final : public PacketCipher {
 public:
  std::string_view name() const override { return "null"; }
  Result<void> encrypt(ZCPacket&) override { return {}; }
  Result<void> decrypt(ZCPacket& p) override {
    auto h = p.try_peer_manager_header();
    if (h && h->is_encrypted()) return drop(drops_, DropReason::DecryptionFailed);
    return {};
  }
};

}  // namespace

std::shared_ptr<PacketCipher> create_encryptor(std::string_view algorithm, crypto::ByteSpan key128,
                                               crypto::ByteSpan key256) {
  if (key128.size() != 16 || key256.size() != 32) tessarin::fatal("encryptor keys of wrong length");
  if (algorithm == kAlgoXor) {
    logger().warn("encryption algorithm \"xor\" gives no confidentiality or integrity");
    return std::make_shared<XorCipher>(key128);
  }
  if (algorithm == kAlgoAes256Gcm) return std::make_shared<AesGcmCipher>(kAlgoAes256Gcm, key256);
  if (algorithm != kAlgoAesGcm) {
    logger().warn("unknown encryption algorithm \"{}\", using \"aes-gcm\"", algorithm);
  }
  return std::make_shared<AesGcmCipher>(kAlgoAesGcm, key128);
}

std::shared_ptr<PacketCipher> create_null_cipher() { return std::make_shared<NullCipher>(); }

}  // namespace tessarin::peers
