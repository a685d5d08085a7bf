// The error of connection set-up and the connection set: a kind and the
// value that follows the kind's fixed prefix ("wait resp error: " + text).
// The kinds keep their order; they are the node's core error kinds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/error.h"

namespace tessarin::peers {

enum class CoreErrorKind : uint8_t {
  IOError, TunError, TunnelError, PeerNoConnectionError, RouteError, NotFound, InvalidUrl,
  ShellCommandError, RpcConnectError, Timeout, UrlInBlacklist, Unknown, AnyhowError, WaitRespError,
  MessageDecodeError, SecretKeyError, NoiseError,
};

class CoreError {
 public:
  CoreError(CoreErrorKind kind, std::string value) : kind_(kind), value_(std::move(value)) {}

  static CoreError wait_resp(std::string text) { return {CoreErrorKind::WaitRespError, std::move(text)}; }
  static CoreError anyhow(std::string text) { return {CoreErrorKind::AnyhowError, std::move(text)}; }
  static CoreError timeout(std::string text) { return {CoreErrorKind::Timeout, std::move(text)}; }
  static CoreError noise(std::string text) { return {CoreErrorKind::NoiseError, std::move(text)}; }
  static CoreError tunnel(std::string text) { return {CoreErrorKind::TunnelError, std::move(text)}; }

  CoreErrorKind kind() const { return kind_; }
  // The text after the kind's prefix ("authentication failed: ...").
  const std::string& value() const { return value_; }
  // Display text: prefix + value ("wait resp error: peer id conflict").
  std::string to_string() const;
  // As a general error value carrying the display text (and kNextHopFull
  // when it is next_hop_full()).
  Error to_error() const;
  bool operator==(const CoreError&) const = default;

 private:
  CoreErrorKind kind_;
  std::string value_;
};

template <class T>
using CoreResult = Result<T, CoreError>;

// A connection's queue had no room: the packet was dropped there.
inline const CoreError& next_hop_full() {
  static const CoreError e = CoreError::tunnel("buffer full");
  return e;
}
// next_hop_full() once carried as a general error value.
inline constexpr ErrorKind kNextHopFull{"next hop full"};

inline Error CoreError::to_error() const {
  if (*this == next_hop_full()) return Error(kNextHopFull, to_string());
  return Error(to_string());
}

inline std::unexpected<CoreError> core_error(CoreError e) { return std::unexpected<CoreError>(std::move(e)); }

}  // namespace tessarin::peers

template <>
struct fmt::formatter<tessarin::peers::CoreError> : fmt::formatter<std::string_view> {
  auto format(const tessarin::peers::CoreError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
