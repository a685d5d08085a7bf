#include "peers/core/packet_cipher.h"

#include <array>
#include <cstring>

#include "base/log.h"

TESSARIN_LOGGER("tessarin::peers::packet_cipher")

namespace tessarin::peers {
namespace {

using tunnel::PeerFlags;
using tunnel::ZCPacket;

constexpr size_t kTagLen = crypto::kAeadTagLen;
constexpr size_t kNonceLen = crypto::kAeadNonceLen;
constexpr size_t kTailLen = kTagLen + kNonceLen;
static_assert(kTailLen <= tunnel::kNicTailRoom, "a seal must fit the tail room of an adapter packet");

std::array<uint8_t, 10> node_aad(const tunnel::PeerManagerHeaderView& h) {
  std::array<uint8_t, 10> aad{};
  store_u32_le(aad.data(), h.from_peer_id());
  aad[4] = h.packet_type();
  aad[5] = h.flags() & PeerFlags::kCompressed;
  store_u32_le(aad.data() + 6, h.len());
  return aad;
}

// One key shared by every thread: sealing and opening only read it.
class AesGcmCipher final : public PacketCipher {
 public:
  AesGcmCipher(std::string_view name, crypto::AesGcm gcm) : name_(name), gcm_(std::move(gcm)) {}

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
    gcm_.seal({tail + kTagLen, kNonceLen}, aad, payload.first(n), {tail, kTagLen});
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
    if (!gcm_.open({tail + kTagLen, kNonceLen}, node_aad(*h), payload.first(n), {tail, kTagLen})) {
      return drop(drops_, DropReason::DecryptionFailed);
    }
    p.inner().truncate(p.size() - kTailLen);
    p.mut_peer_manager_header()->set_encrypted(false);
    return {};
  }

 private:
  std::string_view name_;
  crypto::AesGcm gcm_;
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
  const bool wide = algorithm == kAlgoAes256Gcm;
  if (!wide && algorithm != kAlgoAesGcm) {
    logger().warn("unknown encryption algorithm \"{}\", using \"aes-gcm\"", algorithm);
  }
  auto gcm = crypto::AesGcm::create(wide ? key256 : key128);
  if (!gcm) tessarin::fatal("aes-gcm key setup failed");
  return std::make_shared<AesGcmCipher>(wide ? kAlgoAes256Gcm : kAlgoAesGcm, std::move(*gcm));
}

std::shared_ptr<PacketCipher> create_null_cipher() { return std::make_shared<NullCipher>(); }

}  // namespace tessarin::peers
