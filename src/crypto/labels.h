// Fixed byte strings that every node must agree on: Noise prologues, MAC
// labels and the session key salt. Changing one breaks interoperability.
#pragma once

#include <string_view>

namespace tessarin::crypto {

// Prologue of the connection handshake (XX), 23 bytes.
inline constexpr std::string_view kNoiseXxPrologue = "tessarin-noise-xx-conn1";
// Prologue of the relay handshake (IK), 20 bytes.
inline constexpr std::string_view kNoiseIkPrologue = "tessarin-relay-ik-v1";
// Label in front of the challenge in the network-secret proof, 21 bytes.
inline constexpr std::string_view kSecretProofLabel = "tessarin-secret-proof";
// Label of the credential HMAC.
inline constexpr std::string_view kCredentialLabel = "tessarin-credential-v1";
// Label of the tag a relay announces for a network it hosts, in place of
// that network's digest.
inline constexpr std::string_view kForeignHostTagLabel = "tessarin-foreign-host-v1";
// HKDF salt of the per-epoch, per-direction session keys.
inline constexpr std::string_view kSessionKeySalt = "tessarin-session-key-v1";
// Hashed in front of the scalar when a static-key signature derives its nonce.
inline constexpr std::string_view kStaticSignatureNonceLabel = "tessarin-static-sig-nonce-v1";
// Prefix of what a node signs over its own route record.
inline constexpr std::string_view kRouteRecordSignatureLabel = "tessarin-route-record-v1";

inline constexpr std::string_view kNoiseXxProtocol = "Noise_XX_25519_ChaChaPoly_SHA256";
inline constexpr std::string_view kNoiseIkProtocol = "Noise_IK_25519_ChaChaPoly_SHA256";

static_assert(kNoiseXxPrologue.size() == 23);
static_assert(kNoiseIkPrologue.size() == 20);
static_assert(kSecretProofLabel.size() == 21);

}  // namespace tessarin::crypto
