// The desktop program's fixed defaults, and the relay server that its six
// peer URLs name: an address and a host name that a site may point at its
// own relay (file "relay.toml" in the program folder, or the environment).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tessarin::app {

inline constexpr std::string_view kVersionText = "1.1.9";
inline constexpr std::string_view kVirtualIp = "169.254.5.20";
inline constexpr std::string_view kTunName = "quorvane-b-tun";
inline constexpr std::string_view kInitialStatus = "未启动";
inline constexpr std::string_view kRelaySettingsFile = "relay.toml";
inline constexpr std::string_view kRelayAddressEnv = "TESSARIN_RELAY_ADDRESS";
inline constexpr std::string_view kRelayHostEnv = "TESSARIN_RELAY_HOST";

struct RelaySettings {
  // A relay on this computer unless a site says otherwise.
  std::string address = "127.0.0.1";
  std::string host = "localhost";
  uint16_t quic_port = 11012;
  uint16_t udp_port = 11010;
  uint16_t tcp_port = 11010;
  // Absent: the node's default STUN servers.
  std::optional<std::vector<std::string>> stun_servers;
};

// quic, udp and tcp, each first by address and then by host name.
std::vector<std::string> default_peer_urls(const RelaySettings& relay);

// Keys address, host, quic_port, udp_port, tcp_port, stun_servers; each
// optional. Fails on a wrong type, a port outside 1..65535, or an address or
// host that is empty or holds characters a URL host cannot.
Result<RelaySettings> parse_relay_settings(std::string_view toml_text);

using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;
EnvLookup process_env();

// The file when it exists (a broken one is skipped with a warning), then the
// two environment variables over it.
RelaySettings load_relay_settings(const std::optional<std::filesystem::path>& file, const EnvLookup& env);

}  // namespace tessarin::app
