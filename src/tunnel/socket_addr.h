// A transport-neutral socket address (IP and port) with its text form
// "192.0.2.1:80" / "[2001:db8::1]:80".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <fmt/format.h>

namespace tessarin::tunnel {

struct SocketAddr {
  boost::asio::ip::address ip;
  uint16_t port = 0;

  static std::optional<SocketAddr> parse(std::string_view text);
  std::string to_string() const;
  bool is_v4() const { return ip.is_v4(); }
  bool is_v6() const { return ip.is_v6(); }

  boost::asio::ip::tcp::endpoint tcp() const { return {ip, port}; }
  boost::asio::ip::udp::endpoint udp() const { return {ip, port}; }
  template <class Endpoint>
  static SocketAddr from(const Endpoint& ep) {
    return {ep.address(), ep.port()};
  }

  bool operator==(const SocketAddr&) const = default;
};

}  // namespace tessarin::tunnel

template <>
struct fmt::formatter<tessarin::tunnel::SocketAddr> : fmt::formatter<std::string_view> {
  auto format(const tessarin::tunnel::SocketAddr& a, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(a.to_string(), ctx);
  }
};
