#include "config/secret_hash.h"

#include "base/byte_order.h"
#include "base/siphash.h"

namespace tessarin::config {
namespace {

std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::array<uint8_t, 32> network_secret_digest(std::string_view network_name, std::string_view network_secret) {
  SipHasher13 h(kSecretHashKey);
  h.write(bytes_of(network_name));
  h.write(bytes_of(network_secret));
  std::array<uint8_t, 32> digest{};
  for (size_t i = 0; i < 4; ++i) {
    store_u64_be(&digest[8 * i], h.finish());
    // The whole digest so far goes back in, not only the new block.
    h.write(std::span<const uint8_t>(digest.data(), 8 * i + 8));
  }
  return digest;
}

std::array<uint8_t, 16> derive_key_128(std::string_view network_secret) {
  SipHasher13 h(kSecretHashKey);
  h.write(bytes_of(network_secret));
  std::array<uint8_t, 16> key{};
  store_u64_be(&key[0], h.finish());
  h.write(std::span<const uint8_t>(key.data(), 8));
  store_u64_be(&key[8], h.finish());
  return key;
}

std::array<uint8_t, 32> derive_key_256(std::string_view network_secret) {
  SipHasher13 h(kSecretHashKey);
  h.write(bytes_of(network_secret));
  h.write(bytes_of(kKey256Label));
  std::array<uint8_t, 32> key{};
  for (size_t i = 0; i < 4; ++i) {
    h.write(std::span<const uint8_t>(key.data(), 8 * i));
    const uint8_t index = static_cast<uint8_t>(i);
    h.write(std::span<const uint8_t>(&index, 1));
    store_u64_be(&key[8 * i], h.finish());
  }
  return key;
}

}  // namespace tessarin::config
