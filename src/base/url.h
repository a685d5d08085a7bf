// A parsed absolute URL following the WHATWG URL Standard. Its serialization is
// canonical, so two URLs that name the same thing compare equal as text.
// Domain names are ASCII only (no IDNA mapping); non-ASCII domains fail to parse.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "base/error.h"

namespace tessarin {

enum class HostKind {
  None,    // no host ("ring:abc", "tcp:/x")
  Domain,  // a domain name or an opaque host of a non-special scheme (may be empty)
  Ipv4,
  Ipv6,
};

class Url {
 public:
  // Parses an absolute URL; fails with "failed to parse url".
  static Result<Url> parse(std::string_view input);

  // The serialization.
  const std::string& str() const { return serialized_; }

  std::string_view scheme() const { return scheme_; }
  // Special schemes (http, https, ws, wss, ftp, file) get the WHATWG host and
  // path normalisations; every other scheme keeps its host and path as written.
  bool is_special() const;

  std::string_view username() const { return username_; }
  std::string_view password() const { return password_; }

  // An empty host ("file:///x", "tcp://") is still a host.
  bool has_host() const { return host_present_; }
  // The host as serialized (IPv6 in brackets); empty when there is none.
  std::string_view host_str() const { return host_; }
  // Non-special schemes keep their host opaque; one that is a plain dotted
  // quad (tcp://192.0.2.1) is still reported as Ipv4.
  HostKind host_kind() const { return host_kind_; }
  std::optional<boost::asio::ip::address_v4> ipv4() const;
  std::optional<boost::asio::ip::address_v6> ipv6() const;
  std::optional<boost::asio::ip::address> ip() const;

  std::optional<uint16_t> port() const { return port_; }
  // The port, or the default of a special scheme (http 80, https 443, ...).
  std::optional<uint16_t> port_or_known_default() const;

  // Without the "/." that guards a path starting with "//" when there is no host.
  std::string_view path() const { return path_; }
  // True for URLs like "ring:abc" whose path is one opaque string.
  bool has_opaque_path() const { return opaque_path_; }
  std::optional<std::string_view> query() const;
  std::optional<std::string_view> fragment() const;

  // Setters follow the WHATWG setters and re-serialise. They fail (and leave the
  // URL unchanged) where the standard would ignore the change.
  // A port equal to the scheme's default is dropped; a URL without a host (or
  // with an empty one, or "file") cannot take a port.
  Result<void> set_port(std::optional<uint16_t> port);
  // The host alone, IPv6 in brackets ("[::]"); no port, no userinfo.
  Result<void> set_host(std::string_view host);
  Result<void> set_ip_host(const boost::asio::ip::address& ip);
  // Switching between a special and a non-special scheme is refused.
  Result<void> set_scheme(std::string_view scheme);
  // Characters that may not stand in a path are percent-encoded; "?" and "#"
  // become part of the path.
  Result<void> set_path(std::string_view path);
  // The text without the leading "?"; nullopt removes the query.
  void set_query(std::optional<std::string_view> query);

  bool operator==(const Url& other) const { return serialized_ == other.serialized_; }
  std::strong_ordering operator<=>(const Url& other) const { return serialized_ <=> other.serialized_; }

 private:
  Url() = default;
  void serialize();

  std::string serialized_;
  std::string scheme_;
  std::string username_;
  std::string password_;
  std::string host_;
  HostKind host_kind_ = HostKind::None;
  bool host_present_ = false;
  std::array<uint8_t, 16> ip_bytes_{};
  std::optional<uint16_t> port_;
  std::string path_;
  bool opaque_path_ = false;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;

  friend class UrlParser;
};

// Decodes %XX escapes; malformed escapes stay as they are (as WHATWG does).
std::string url_percent_decode(std::string_view text);

}  // namespace tessarin

template <>
struct fmt::formatter<tessarin::Url> : fmt::formatter<std::string_view> {
  auto format(const tessarin::Url& url, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(url.str(), ctx);
  }
};

template <>
struct std::hash<tessarin::Url> {
  size_t operator()(const tessarin::Url& url) const noexcept { return std::hash<std::string>{}(url.str()); }
};
