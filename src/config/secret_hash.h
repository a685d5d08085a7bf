// Values every node of a network derives from the network's name and secret.
// The hash key and label are fixed: nodes that disagree on them cannot talk.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace tessarin::config {

// The SipHash-1-3 key behind the digest and the derived cipher keys.
inline constexpr std::array<uint8_t, 16> kSecretHashKey = {'t', 'e', 's', 's', 'a', 'r', 'i', 'n',
                                                           '-', 'n', 'e', 't', '-', 'k', 'e', 'y'};
// Fed after the secret when the 256-bit key is derived.
inline constexpr std::string_view kKey256Label = "tessarin-aes256-key";
static_assert(kKey256Label.size() == 19);

// The 32-byte digest that the handshake carries instead of the secret. Name and
// secret are concatenated without a separator.
std::array<uint8_t, 32> network_secret_digest(std::string_view network_name, std::string_view network_secret);

// Cipher keys derived from the network secret.
std::array<uint8_t, 16> derive_key_128(std::string_view network_secret);
std::array<uint8_t, 32> derive_key_256(std::string_view network_secret);

}  // namespace tessarin::config
