#include "config/value_forms.h"

#include <charconv>

#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>

namespace tessarin::config {
namespace ip = boost::asio::ip;

namespace {

std::optional<ip::address_v4> v4_of(std::string_view text) {
  boost::system::error_code ec;
  auto a = ip::make_address_v4(std::string(text), ec);
  if (ec) return std::nullopt;
  return a;
}

std::optional<ip::address_v6> v6_of(std::string_view text) {
  boost::system::error_code ec;
  auto a = ip::make_address_v6(std::string(text), ec);
  if (ec) return std::nullopt;
  return a;
}

// Decimal digits only, at most `max`.
std::optional<unsigned> small_number(std::string_view text, unsigned max) {
  if (text.empty()) return std::nullopt;
  unsigned v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + unsigned(c - '0');
    if (v > max) return std::nullopt;
  }
  return v;
}

}  // namespace

Result<Ipv4Network> parse_ipv4_network(std::string_view text) {
  auto slash = text.rfind('/');
  auto addr = v4_of(text.substr(0, slash));
  if (!addr) return make_error("invalid IPv4 address syntax");
  unsigned len = 32;
  if (slash != std::string_view::npos) {
    auto n = small_number(text.substr(slash + 1), 255);
    if (!n) return make_error("invalid IP prefix length syntax");
    len = *n;
  }
  if (len > 32) return make_error(fmt::format("invalid IP prefix length {} for IPv4 (maximum 32)", len));
  const uint32_t mask = len == 0 ? 0 : ~uint32_t(0) << (32 - len);
  if (addr->to_uint() & ~mask) return make_error("host bits of the IPv4 network are not zero");
  return Ipv4Network(*addr, static_cast<unsigned short>(len));
}

std::string format_ipv4_network(const Ipv4Network& net) {
  if (net.prefix_length() == 32) return net.address().to_string();
  return fmt::format("{}/{}", net.address().to_string(), net.prefix_length());
}

Result<SocketAddress> parse_socket_address(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return make_error("invalid socket address syntax");
  auto port = small_number(text.substr(colon + 1), 65535);
  // Leading zeros are allowed by the number parser; a port needs digits only.
  if (!port || text.size() - colon - 1 > 5) return make_error("invalid socket address syntax");
  std::string_view host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto a = v6_of(host.substr(1, host.size() - 2));
    if (!a) return make_error("invalid socket address syntax");
    return SocketAddress(*a, static_cast<unsigned short>(*port));
  }
  auto a = v4_of(host);
  if (!a) return make_error("invalid socket address syntax");
  return SocketAddress(*a, static_cast<unsigned short>(*port));
}

std::string format_socket_address(const SocketAddress& addr) {
  if (addr.address().is_v6()) return fmt::format("[{}]:{}", addr.address().to_string(), addr.port());
  return fmt::format("{}:{}", addr.address().to_string(), addr.port());
}

Result<IpAddress> parse_ip_address(std::string_view text) {
  if (auto a = v4_of(text)) return IpAddress(*a);
  if (text.find('%') == std::string_view::npos) {
    if (auto a = v6_of(text)) return IpAddress(*a);
  }
  return make_error("invalid IP address syntax");
}

Result<Uuid> parse_uuid(std::string_view text) {
  std::string_view body = text;
  switch (text.size()) {
    case 32:
    case 36: break;
    case 38:
      if (text.front() != '{' || text.back() != '}') return make_error("invalid UUID: expected braces around it");
      body = text.substr(1, 36);
      break;
    case 45:
      if (text.substr(0, 9) != "urn:uuid:") return make_error("invalid UUID: expected the prefix urn:uuid:");
      body = text.substr(9);
      break;
    default:
      return make_error(
          fmt::format("invalid UUID length: expected 32, 36, 38 or 45 characters, found {}", text.size()));
  }
  if (body.size() == 36) {
    for (size_t pos : {8, 13, 18, 23}) {
      if (body[pos] != '-') return make_error("invalid UUID group layout: expected groups of 8-4-4-4-12 digits");
    }
  }
  Uuid id{};
  size_t n = 0;
  for (size_t i = 0; i < body.size(); ++i) {
    if (body.size() == 36 && (i == 8 || i == 13 || i == 18 || i == 23)) continue;
    const char c = body[i];
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else return make_error(fmt::format("invalid UUID character at position {}", i + 1));
    id.data[n / 2] = static_cast<uint8_t>(n % 2 ? id.data[n / 2] | v : v << 4);
    ++n;
  }
  return id;
}

std::string format_uuid(const Uuid& id) { return boost::uuids::to_string(id); }

std::optional<Ipv4Network> parse_ipv4_inet(std::string_view text) {
  auto slash = text.find('/');
  auto addr = v4_of(text.substr(0, slash));
  if (!addr) return std::nullopt;
  unsigned len = 32;
  if (slash != std::string_view::npos) {
    auto n = small_number(text.substr(slash + 1), 32);
    if (!n) return std::nullopt;
    len = *n;
  }
  return Ipv4Network(*addr, static_cast<unsigned short>(len));
}

std::optional<ip::network_v6> parse_ipv6_inet(std::string_view text) {
  auto slash = text.find('/');
  std::string_view addr_text = text.substr(0, slash);
  if (addr_text.find('%') != std::string_view::npos) return std::nullopt;
  auto addr = v6_of(addr_text);
  if (!addr) return std::nullopt;
  unsigned len = 128;
  if (slash != std::string_view::npos) {
    auto n = small_number(text.substr(slash + 1), 128);
    if (!n) return std::nullopt;
    len = *n;
  }
  return ip::network_v6(*addr, static_cast<unsigned short>(len));
}

std::optional<Ipv6Network> parse_ipv6_network(std::string_view text) {
  auto net = parse_ipv6_inet(text);
  if (!net || net->network() != net->address()) return std::nullopt;
  return net;
}

std::string format_ipv6_inet(const ip::network_v6& net) {
  if (net.prefix_length() == 128) return net.address().to_string();
  return fmt::format("{}/{}", net.address().to_string(), net.prefix_length());
}

}  // namespace tessarin::config
