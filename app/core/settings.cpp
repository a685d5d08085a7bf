#include "app/core/settings.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>
#include <toml++/toml.h>

#include "base/log.h"

namespace tessarin::app {
namespace {

const auto& app_log() {
  static const auto l = log::get("Quorvane_B");
  return l;
}

// An IPv6 address goes into a URL in brackets.
std::string url_host(const std::string& host) {
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(host, ec);
  if (!ec && a.is_v6()) return "[" + host + "]";
  return host;
}

bool valid_host(std::string_view h) {
  if (h.empty() || h.size() > 253) return false;
  for (char c : h) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> default_peer_urls(const RelaySettings& r) {
  const auto ip = url_host(r.address), host = url_host(r.host);
  return {
      fmt::format("quic://{}:{}", ip, r.quic_port), fmt::format("quic://{}:{}", host, r.quic_port),
      fmt::format("udp://{}:{}", ip, r.udp_port),   fmt::format("udp://{}:{}", host, r.udp_port),
      fmt::format("tcp://{}:{}", ip, r.tcp_port),   fmt::format("tcp://{}:{}", host, r.tcp_port),
  };
}

Result<RelaySettings> parse_relay_settings(std::string_view text) {
  auto parsed = toml::parse(text);
  if (!parsed) return make_error(fmt::format("relay settings: {}", parsed.error().description()));
  RelaySettings s;
  for (const auto& [key, value] : parsed.table()) {
    const std::string_view k = key.str();
    if (k == "address" || k == "host") {
      auto v = value.value<std::string>();
      if (!v || !valid_host(*v)) return make_error(fmt::format("relay settings: invalid {}", k));
      (k == "address" ? s.address : s.host) = *v;
    } else if (k == "quic_port" || k == "udp_port" || k == "tcp_port") {
      auto v = value.value<int64_t>();
      if (!v || *v < 1 || *v > 65535) return make_error(fmt::format("relay settings: invalid {}", k));
      const auto port = static_cast<uint16_t>(*v);
      (k == "quic_port" ? s.quic_port : k == "udp_port" ? s.udp_port : s.tcp_port) = port;
    } else if (k == "stun_servers") {
      const auto* list = value.as_array();
      if (!list) return make_error("relay settings: invalid stun_servers");
      std::vector<std::string> servers;
      for (const auto& item : *list) {
        auto v = item.value<std::string>();
        if (!v) return make_error("relay settings: invalid stun_servers");
        servers.push_back(*v);
      }
      s.stun_servers = std::move(servers);
    }
  }
  return s;
}

EnvLookup process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    if (const char* v = std::getenv(std::string(name).c_str()); v && *v) return std::string(v);
    return std::nullopt;
  };
}

RelaySettings load_relay_settings(const std::optional<std::filesystem::path>& file, const EnvLookup& env) {
  RelaySettings s;
  if (file) {
    std::ifstream in(*file);
    if (in) {
      std::stringstream text;
      text << in.rdbuf();
      if (auto parsed = parse_relay_settings(text.str())) {
        s = std::move(*parsed);
      } else {
        app_log()->warn("{} ({}): {}", parsed.error().text(), file->string(), "defaults kept");
      }
    }
  }
  if (auto v = env(kRelayAddressEnv); v && valid_host(*v)) s.address = *v;
  if (auto v = env(kRelayHostEnv); v && valid_host(*v)) s.host = *v;
  return s;
}

}  // namespace tessarin::app
