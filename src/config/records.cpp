#include "config/records.h"

#include <fmt/format.h>

#include "base/escape.h"
#include "config/secret_hash.h"
#include "config/value_forms.h"

namespace tessarin::config {

NetworkIdentity NetworkIdentity::make(std::string network_name, std::string network_secret) {
  NetworkIdentity id;
  id.network_secret_digest = config::network_secret_digest(network_name, network_secret);
  id.network_name = std::move(network_name);
  id.network_secret = std::move(network_secret);
  return id;
}

std::optional<SecretDigest> NetworkIdentity::effective_digest() const {
  if (network_secret_digest) return network_secret_digest;
  if (network_secret) return config::network_secret_digest(network_name, *network_secret);
  return std::nullopt;
}

bool NetworkIdentity::operator==(const NetworkIdentity& other) const {
  return network_name == other.network_name && effective_digest() == other.effective_digest();
}

std::string NetworkIdentity::debug_text() const {
  // The digest is keyed by public data: shown, it would let anyone guess the secret offline.
  return fmt::format("NetworkIdentity {{ network_name: {}, network_secret: {}, network_secret_digest: {} }}",
                     quoted(network_name, EscapeStyle::ConfigDebug), network_secret ? "Some(<redacted>)" : "None",
                     network_secret_digest ? "Some(<redacted>)" : "None");
}

std::string PortForwardConfig::debug_text() const {
  return fmt::format("PortForwardConfig {{ bind_addr: {}, dst_addr: {}, proto: {} }}", format_socket_address(bind_addr),
                     format_socket_address(dst_addr), quoted(proto, EscapeStyle::ConfigDebug));
}

}  // namespace tessarin::config

size_t std::hash<tessarin::config::NetworkIdentity>::operator()(
    const tessarin::config::NetworkIdentity& id) const noexcept {
  size_t h = std::hash<std::string>{}(id.network_name);
  if (auto d = id.effective_digest()) {
    for (uint8_t b : *d) h = h * 31 + b;
  }
  return h;
}
