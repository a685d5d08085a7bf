// The records that nest in the node's configuration document, and the value
// types its fields take. Plain values: copies are deep.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/uuid/uuid.hpp>

#include "base/url.h"
#include "pb/common.pb.h"

namespace tessarin::config {

using Ipv4Network = boost::asio::ip::network_v4;
using Ipv6Network = boost::asio::ip::network_v6;
using IpAddress = boost::asio::ip::address;
using SocketAddress = boost::asio::ip::udp::endpoint;
using Uuid = boost::uuids::uuid;
using SecretDigest = std::array<uint8_t, 32>;

// The virtual network a node belongs to. The digest stands in for the secret
// wherever nodes compare secrets.
struct NetworkIdentity {
  std::string network_name;
  std::optional<std::string> network_secret;
  std::optional<SecretDigest> network_secret_digest;

  // Name and secret with the digest derived from both.
  static NetworkIdentity make(std::string network_name, std::string network_secret);
  // The identity of a configuration that names none.
  static NetworkIdentity default_identity() { return make("default", ""); }

  // The stored digest, else the one derived from a present secret.
  std::optional<SecretDigest> effective_digest() const;

  // Name and digest only; the secret never takes part.
  bool operator==(const NetworkIdentity& other) const;

  // Never shows the secret.
  std::string debug_text() const;
};

struct PeerConfig {
  Url uri;
  std::optional<std::string> peer_public_key;

  bool operator==(const PeerConfig&) const = default;
};

struct ProxyNetworkConfig {
  Ipv4Network cidr;
  std::optional<Ipv4Network> mapped_cidr;
  std::optional<std::vector<std::string>> allow;

  bool operator==(const ProxyNetworkConfig&) const = default;
};

struct VpnPortalConfig {
  Ipv4Network client_cidr;
  SocketAddress wireguard_listen;

  bool operator==(const VpnPortalConfig&) const = default;
};

struct PortForwardConfig {
  SocketAddress bind_addr;
  SocketAddress dst_addr;
  std::string proto;

  bool operator==(const PortForwardConfig&) const = default;
  std::string debug_text() const;
};

// One type serves the document and the protocol messages.
using SecureModeConfig = pb::common::SecureModeConfig;

enum class ConfigSource : int32_t { User = 0, Webhook = 1 };

struct ConfigSourceConfig {
  ConfigSource source = ConfigSource::User;
  bool operator==(const ConfigSourceConfig&) const = default;
};

}  // namespace tessarin::config

template <>
struct std::hash<tessarin::config::NetworkIdentity> {
  size_t operator()(const tessarin::config::NetworkIdentity& id) const noexcept;
};
