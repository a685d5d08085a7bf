#include "crypto/noise.h"

#include <cstring>
#include <string>

#include "base/byte_order.h"
#include "crypto/labels.h"

namespace tessarin::crypto {


namespace {
constexpr size_t kDhLen = 32;
constexpr size_t kTagLen = kAeadTagLen;

// ChaChaPoly nonce: 4 zero bytes, then the counter as 64-bit little-endian.
std::array<uint8_t, 12> chacha_nonce(uint64_t n) {
  std::array<uint8_t, 12> out{};
  store_u64_le(out.data() + 4, n);
  return out;
}

}  // namespace

std::string_view to_string(NoiseError error) {
  switch (error) {
    case NoiseError::MissingResponderStatic: return "noise IK initiator needs the responder static key";
    case NoiseError::NotOurTurnToWrite: return "noise: not our turn to write";
    case NoiseError::NotOurTurnToRead: return "noise: not our turn to read";
    case NoiseError::AlreadyFailed: return "noise: handshake already failed";
    case NoiseError::MessageTooShort: return "noise: message too short";
    case NoiseError::MessageTooLong: return "noise: message too long";
    case NoiseError::DecryptionFailed: return "noise: decryption failed";
    case NoiseError::MissingRemoteKey: return "noise: missing remote key";
    case NoiseError::ZeroSharedSecret: return kX25519ZeroSharedText;
  }
  tessarin::fatal("unknown noise error");
}

std::unexpected<Error> NoiseHandshake::refuse(NoiseError e, bool fail) {
  last_error_ = e;
  if (fail) failed_ = true;
  return make_error(std::string(to_string(e)));
}

NoiseHandshake::NoiseHandshake(NoisePattern pattern, bool initiator, ByteSpan prologue,
                               const SecretKey32& s)
    : pattern_(pattern), initiator_(initiator), s_(s) {
  s_pub_ = x25519_public(s_);
  std::string_view name = pattern == NoisePattern::XX ? kNoiseXxProtocol : kNoiseIkProtocol;
  // Names of at most 32 bytes are used directly, zero-padded.
  if (name.size() <= h_.size()) {
    std::memcpy(h_.data(), name.data(), name.size());
  } else {
    h_ = sha256({reinterpret_cast<const uint8_t*>(name.data()), name.size()});
  }
  ck_.assign(h_);
  mix_hash(prologue);
}

Result<NoiseHandshake> NoiseHandshake::initiator(NoisePattern pattern, ByteSpan prologue,
                                                 const SecretKey32& s,
                                                 std::optional<Key32> rs) {
  NoiseHandshake hs(pattern, true, prologue, s);
  if (pattern == NoisePattern::IK) {
    if (!rs) return make_error(std::string(to_string(NoiseError::MissingResponderStatic)));
    hs.rs_ = rs;
    hs.mix_hash(*rs);  // pre-message <- s
  }
  return hs;
}

Result<NoiseHandshake> NoiseHandshake::responder(NoisePattern pattern, ByteSpan prologue,
                                                 const SecretKey32& s) {
  NoiseHandshake hs(pattern, false, prologue, s);
  if (pattern == NoisePattern::IK) hs.mix_hash(hs.s_pub_);
  return hs;
}

const std::vector<std::vector<NoiseHandshake::Token>>& NoiseHandshake::messages() const {
  using T = Token;
  static const std::vector<std::vector<Token>> kXx = {
      {T::E}, {T::E, T::EE, T::S, T::ES}, {T::S, T::SE}};
  static const std::vector<std::vector<Token>> kIk = {{T::E, T::ES, T::S, T::SS},
                                                      {T::E, T::EE, T::SE}};
  return pattern_ == NoisePattern::XX ? kXx : kIk;
}

bool NoiseHandshake::is_finished() const { return index_ >= messages().size(); }

// Even messages go from initiator to responder.
bool NoiseHandshake::is_my_turn() const {
  return !is_finished() && ((index_ % 2 == 0) == initiator_);
}

void NoiseHandshake::mix_hash(ByteSpan data) { h_ = sha256(h_, data); }

void NoiseHandshake::mix_key(ByteSpan ikm) {
  // HKDF(ck, ikm) with two outputs equals HKDF-Expand(Extract(ck, ikm), "", 64).
  Secret<64> out;
  hkdf_sha256(ck_.span(), ikm, {}, out.mut_span());
  ck_.assign(out.span().first(32));
  k_.emplace(out.span().subspan(32, 32));
  n_ = 0;
}

std::optional<NoiseError> NoiseHandshake::mix_dh(Token t) {
  const SecretKey32* priv = nullptr;
  const std::optional<Key32>* pub = nullptr;
  switch (t) {
    case Token::EE: priv = &*e_; pub = &re_; break;
    case Token::SS: priv = &s_; pub = &rs_; break;
    case Token::ES:
      if (initiator_) { priv = &*e_; pub = &rs_; } else { priv = &s_; pub = &re_; }
      break;
    case Token::SE:
      if (initiator_) { priv = &s_; pub = &re_; } else { priv = &*e_; pub = &rs_; }
      break;
    default: tessarin::fatal("noise: not a DH token");
  }
  if (!pub->has_value()) return NoiseError::MissingRemoteKey;
  auto shared = x25519(*priv, **pub);
  if (!shared) return NoiseError::ZeroSharedSecret;
  mix_key(shared->span());
  return std::nullopt;
}

void NoiseHandshake::encrypt_and_hash(ByteSpan plaintext, std::vector<uint8_t>& out) {
  size_t at = out.size();
  if (!k_) {
    out.insert(out.end(), plaintext.begin(), plaintext.end());
  } else {
    out.resize(at + plaintext.size() + kTagLen);
    auto nonce = chacha_nonce(n_++);
    chacha_seal(*k_, nonce, h_, plaintext, {out.data() + at, plaintext.size() + kTagLen});
  }
  mix_hash({out.data() + at, out.size() - at});
}

std::optional<NoiseError> NoiseHandshake::decrypt_and_hash(ByteSpan cipher, SecureBytes& plain) {
  if (!k_) {
    plain.assign(cipher.begin(), cipher.end());
  } else {
    if (cipher.size() < kTagLen) return NoiseError::MessageTooShort;
    plain.resize(cipher.size() - kTagLen);
    auto nonce = chacha_nonce(n_);
    if (!chacha_open(*k_, nonce, h_, cipher, plain)) return NoiseError::DecryptionFailed;
    ++n_;
  }
  mix_hash(cipher);
  return std::nullopt;
}

Result<std::vector<uint8_t>> NoiseHandshake::write_message(ByteSpan payload) {
  if (failed_) return refuse(NoiseError::AlreadyFailed, false);
  if (!is_my_turn()) return refuse(NoiseError::NotOurTurnToWrite, false);
  std::vector<uint8_t> out;
  out.reserve(payload.size() + 128);
  for (Token t : messages()[index_]) {
    switch (t) {
      case Token::E:
        if (fixed_e_) {
          e_ = *fixed_e_;
          fixed_e_.reset();
          e_pub_ = x25519_public(*e_);
        } else {
          e_ = x25519_generate(e_pub_);
        }
        out.insert(out.end(), e_pub_.begin(), e_pub_.end());
        mix_hash(e_pub_);
        break;
      case Token::S:
        encrypt_and_hash(s_pub_, out);
        break;
      default:
        if (auto e = mix_dh(t)) return refuse(*e, true);
    }
  }
  encrypt_and_hash(payload, out);
  if (out.size() > kNoiseMaxMessageLen) return refuse(NoiseError::MessageTooLong, true);
  ++index_;
  return out;
}

Result<SecureBytes> NoiseHandshake::read_message(ByteSpan message) {
  if (failed_) return refuse(NoiseError::AlreadyFailed, false);
  if (is_finished() || is_my_turn()) return refuse(NoiseError::NotOurTurnToRead, false);
  if (message.size() > kNoiseMaxMessageLen) return refuse(NoiseError::MessageTooLong, true);
  ByteSpan rest = message;
  for (Token t : messages()[index_]) {
    switch (t) {
      case Token::E: {
        if (rest.size() < kDhLen) return refuse(NoiseError::MessageTooShort, true);
        Key32 re{};
        std::memcpy(re.data(), rest.data(), kDhLen);
        re_ = re;
        mix_hash(re);
        rest = rest.subspan(kDhLen);
        break;
      }
      case Token::S: {
        size_t n = kDhLen + (k_ ? kTagLen : 0);
        if (rest.size() < n) return refuse(NoiseError::MessageTooShort, true);
        SecureBytes rs;
        if (auto e = decrypt_and_hash(rest.first(n), rs)) return refuse(*e, true);
        Key32 key{};
        std::memcpy(key.data(), rs.data(), kDhLen);
        rs_ = key;
        rest = rest.subspan(n);
        break;
      }
      default:
        if (auto e = mix_dh(t)) return refuse(*e, true);
    }
  }
  SecureBytes payload;
  if (auto e = decrypt_and_hash(rest, payload)) return refuse(*e, true);
  ++index_;
  return payload;
}

}  // namespace tessarin::crypto
