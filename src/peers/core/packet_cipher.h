// The node's payload cipher, chosen once from the flag `encryption_algorithm`
// and shared by every packet path. Encryption works on the payload in place:
// AEAD ciphers append tag(16) || nonce(12) into the packet's tail room, the
// header's `len` never changes, flag 0x01 is set after sealing and cleared
// after opening.
//
// Wire layout of an AEAD-sealed payload:
//   | ciphertext (len bytes) | tag (16) | nonce (12, random) |
// AAD (10 bytes): from_peer_id (4, LE) | packet_type | flags & 0x10 | len (4, LE)
// to_peer_id, forward_counter and the other flags stay out: they are rewritten
// after encryption (per destination, by relays).
//
// Thread-safety: encrypt/decrypt may be called from any thread.
#pragma once

#include <memory>
#include <string_view>

#include "base/error.h"
#include "crypto/primitives.h"
#include "peers/core/drop_reason.h"
#include "tunnel/packet/packet.h"

namespace tessarin::peers {

inline constexpr std::string_view kAlgoXor = "xor";
inline constexpr std::string_view kAlgoAesGcm = "aes-gcm";
inline constexpr std::string_view kAlgoAes256Gcm = "aes-256-gcm";

class PacketCipher {
 public:
  virtual ~PacketCipher() = default;
  // A packet that already carries 0x01 is left alone.
  virtual Result<void> encrypt(tunnel::ZCPacket& packet) = 0;
  // A packet without 0x01 is left alone; a refusal is counted in drops().
  virtual Result<void> decrypt(tunnel::ZCPacket& packet) = 0;
  virtual std::string_view name() const = 0;

  // Packets that decrypt() refused, by reason.
  const DropCounters& drops() const { return drops_; }

 protected:
  DropCounters drops_;
};

// "xor" and "aes-gcm" use `key128` (16 bytes), "aes-256-gcm" `key256` (32
// bytes). An unknown name logs a warning and gives "aes-gcm".
std::shared_ptr<PacketCipher> create_encryptor(std::string_view algorithm, crypto::ByteSpan key128,
                                               crypto::ByteSpan key256);

// For nodes with encryption disabled: encrypt does nothing, decrypt refuses a
// packet that carries 0x01 with "decryption failed".
std::shared_ptr<PacketCipher> create_null_cipher();

}  // namespace tessarin::peers
