// Noise handshake engine for Noise_XX_25519_ChaChaPoly_SHA256 and
// Noise_IK_25519_ChaChaPoly_SHA256. It does no I/O: the caller moves the
// messages. There is no split(): session keys come from the session store,
// the handshake only authenticates and carries the session fields.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "crypto/primitives.h"

namespace tessarin::crypto {

enum class NoisePattern : uint8_t { XX, IK };

// Why a handshake step is refused; the error's text is to_string(error).
enum class NoiseError : uint8_t {
  MissingResponderStatic,  // IK initiator built without the peer's key
  NotOurTurnToWrite,
  NotOurTurnToRead,
  AlreadyFailed,     // a step after a refused one
  MessageTooShort,   // malformed
  MessageTooLong,    // malformed, or over kNoiseMaxMessageLen to write
  DecryptionFailed,  // unauthenticated: the tag does not verify
  MissingRemoteKey,
  ZeroSharedSecret,  // a low-order remote key
};
inline constexpr size_t kNoiseErrorCount = 9;

std::string_view to_string(NoiseError error);

// Largest handshake message written or read.
inline constexpr size_t kNoiseMaxMessageLen = 4096;

class NoiseHandshake {
 public:
  // `rs` is the peer's static public key when known in advance (required for
  // the IK initiator, ignored otherwise).
  static Result<NoiseHandshake> initiator(NoisePattern pattern, ByteSpan prologue,
                                          const SecretKey32& s,
                                          std::optional<Key32> rs = std::nullopt);
  static Result<NoiseHandshake> responder(NoisePattern pattern, ByteSpan prologue,
                                          const SecretKey32& s);

  // Uses this key instead of a fresh random one for the next ephemeral;
  // known-answer tests need it.
  void set_fixed_ephemeral(const SecretKey32& e) { fixed_e_ = e; }

  // Next handshake message carrying `payload` (encrypted once a key exists).
  Result<std::vector<uint8_t>> write_message(ByteSpan payload);
  // Processes the peer's next message and returns its payload, which may hold
  // session secrets and is wiped when freed. After a failure the handshake
  // refuses every further step.
  Result<SecureBytes> read_message(ByteSpan message);
  // Why the last refused step was refused, for the caller to count.
  std::optional<NoiseError> last_error() const { return last_error_; }

  Digest32 handshake_hash() const { return h_; }
  std::optional<Key32> remote_static() const { return rs_; }
  bool is_initiator() const { return initiator_; }
  bool is_finished() const;
  bool is_my_turn() const;

 private:
  enum class Token : uint8_t { E, S, EE, ES, SE, SS };

  NoiseHandshake(NoisePattern pattern, bool initiator, ByteSpan prologue,
                 const SecretKey32& s);

  const std::vector<std::vector<Token>>& messages() const;
  void mix_hash(ByteSpan data);
  void mix_key(ByteSpan ikm);
  std::optional<NoiseError> mix_dh(Token t);
  void encrypt_and_hash(ByteSpan plaintext, std::vector<uint8_t>& out);
  std::optional<NoiseError> decrypt_and_hash(ByteSpan cipher, SecureBytes& plain);
  // Records `e` (and, for a failed handshake, fails it for good).
  std::unexpected<Error> refuse(NoiseError e, bool fail);

  NoisePattern pattern_;
  bool initiator_;
  size_t index_ = 0;
  bool failed_ = false;
  std::optional<NoiseError> last_error_;

  Digest32 h_{};
  SecretKey32 ck_;
  std::optional<SecretKey32> k_;
  uint64_t n_ = 0;

  SecretKey32 s_;
  Key32 s_pub_{};
  std::optional<SecretKey32> e_;
  Key32 e_pub_{};
  std::optional<SecretKey32> fixed_e_;
  std::optional<Key32> rs_;
  std::optional<Key32> re_;
};

}  // namespace tessarin::crypto
