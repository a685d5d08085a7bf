#include "peers/packet_cipher.h"

#include <cstring>
#include <mutex>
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

// AES-GCM contexts are not thread-safe; a small pool keeps one per
// concurrent user without allocating per packet.
class AesGcmCipher final : public PacketCipher {
 public:
  AesGcmCipher(std::string_view name, crypto::ByteSpan key) : name_(name), key_(key.begin(), key.end()) {}
  ~AesGcmCipher() override { crypto::wipe(key_.data(), key_.size()); }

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
  std::unique_ptr<crypto::AesGcm> take() {
    {
      std::lock_guard lk(mu_);
      if (!pool_.empty()) {
        auto g = std::move(pool_.back());
        pool_.pop_back();
        return g;
      }
    }
    auto g = crypto::AesGcm::create(key_);
    if (!g) tessarin::fatal("aes-gcm key setup failed");
    return std::make_unique<crypto::AesGcm>(std::move(*g));
  }
  void give(std::unique_ptr<crypto::AesGcm> g) {
    std::lock_guard lk(mu_);
    pool_.push_back(std::move(g));
  }

  std::string_view name_;
  std::vector<uint8_t> key_;
  std::mutex mu_;
  std::vector<std::unique_ptr<crypto::AesGcm>> pool_;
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
