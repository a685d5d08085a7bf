// The WHATWG basic URL parser for absolute URLs (no base URL), the host parser
// and the serializer. The state machine mirrors the standard's so that the two
// can be compared line by line; its states are split over url_parse_authority.cpp
// and url_parse_path.cpp, the host parser is in url_host.cpp.
#include "base/url.h"

#include <algorithm>
#include <vector>

#include "base/url_detail.h"

namespace tessarin {
using namespace url_detail;

namespace {

std::string strip_tabs_and_newlines(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s)
    if (ch != '\t' && ch != '\n' && ch != '\r') out.push_back(ch);
  return out;
}

}  // namespace

bool UrlParser::run(State state) {
  buffer_.clear();
  at_sign_seen_ = inside_brackets_ = password_token_seen_ = port_digits_ = false;
  port_value_ = 0;
  const auto n = static_cast<ptrdiff_t>(in_.size());
  for (ptrdiff_t p = 0;; ++p) {
    const int c = at(p);
    const bool ok = state < State::PathStart ? step_authority(state, p, c) : step_path(state, p, c);
    if (!ok) return false;
    if (p >= n) return true;
  }
}

Result<Url> Url::parse(std::string_view input) {
  while (!input.empty() && static_cast<uint8_t>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<uint8_t>(input.back()) <= 0x20) input.remove_suffix(1);
  Url url;
  UrlParser parser(url, strip_tabs_and_newlines(input), false);
  if (!parser.run(UrlParser::State::SchemeStart)) return make_error("failed to parse url");
  if (!url.opaque_path_) parser.store_path();
  url.serialize();
  return url;
}

void Url::serialize() {
  std::string& s = serialized_;
  s.clear();
  s += scheme_;
  s += ':';
  if (host_present_) {
    s += "//";
    if (!username_.empty() || !password_.empty()) {
      s += username_;
      if (!password_.empty()) {
        s += ':';
        s += password_;
      }
      s += '@';
    }
    s += host_;
    if (port_) fmt::format_to(std::back_inserter(s), ":{}", *port_);
  } else if (!opaque_path_ && path_.starts_with("//")) {
    s += "/.";
  }
  s += path_;
  if (query_) {
    s += '?';
    s += *query_;
  }
  if (fragment_) {
    s += '#';
    s += *fragment_;
  }
}

bool Url::is_special() const { return is_special_scheme(scheme_); }

std::optional<boost::asio::ip::address_v4> Url::ipv4() const {
  if (host_kind_ != HostKind::Ipv4) return std::nullopt;
  return boost::asio::ip::address_v4({ip_bytes_[0], ip_bytes_[1], ip_bytes_[2], ip_bytes_[3]});
}

std::optional<boost::asio::ip::address_v6> Url::ipv6() const {
  if (host_kind_ != HostKind::Ipv6) return std::nullopt;
  return boost::asio::ip::address_v6(ip_bytes_);
}

std::optional<boost::asio::ip::address> Url::ip() const {
  if (auto v4 = ipv4()) return boost::asio::ip::address(*v4);
  if (auto v6 = ipv6()) return boost::asio::ip::address(*v6);
  return std::nullopt;
}

std::optional<uint16_t> Url::port_or_known_default() const { return port_ ? port_ : default_port(scheme_); }

std::optional<std::string_view> Url::query() const {
  if (!query_) return std::nullopt;
  return std::string_view(*query_);
}

std::optional<std::string_view> Url::fragment() const {
  if (!fragment_) return std::nullopt;
  return std::string_view(*fragment_);
}

Result<void> Url::set_port(std::optional<uint16_t> port) {
  if (port && (!host_present_ || host_.empty() || scheme_ == "file")) return make_error("url cannot have a port");
  port_ = port == default_port(scheme_) ? std::nullopt : port;
  serialize();
  return {};
}

Result<void> Url::set_host(std::string_view host) {
  if (opaque_path_) return make_error("url cannot have a host");
  if (host.empty()) {
    if (is_special() && scheme_ != "file") return make_error("empty host");
    if (!username_.empty() || !password_.empty() || port_) return make_error("empty host");
    host_.clear();
    host_kind_ = HostKind::Domain;
    host_present_ = true;
    serialize();
    return {};
  }
  auto h = parse_host(host, !is_special());
  if (!h) return make_error(fmt::format("invalid host: {}", host));
  if (scheme_ == "file" && h->text == "localhost") h->text.clear();
  host_ = std::move(h->text);
  host_kind_ = h->kind;
  ip_bytes_ = h->bytes;
  host_present_ = true;
  serialize();
  return {};
}

Result<void> Url::set_ip_host(const boost::asio::ip::address& ip) {
  return set_host(ip.is_v6() ? "[" + ip.to_v6().to_string() + "]" : ip.to_v4().to_string());
}

Result<void> Url::set_scheme(std::string_view scheme) {
  if (scheme.empty() || !is_alpha(scheme[0]) ||
      !std::all_of(scheme.begin(), scheme.end(),
                   [](char ch) { return is_alpha(ch) || is_digit(ch) || ch == '+' || ch == '-' || ch == '.'; }))
    return make_error(fmt::format("invalid scheme: {}", scheme));
  std::string lower(scheme);
  for (char& ch : lower) ch = to_lower(ch);
  if (is_special_scheme(lower) != is_special() ||
      (lower == "file" && (!username_.empty() || !password_.empty() || port_)) ||
      (scheme_ == "file" && host_.empty()))
    return make_error(fmt::format("cannot change scheme {} to {}", scheme_, lower));
  scheme_ = std::move(lower);
  if (port_ == default_port(scheme_)) port_.reset();
  serialize();
  return {};
}

Result<void> Url::set_path(std::string_view path) {
  if (opaque_path_) return make_error("url cannot have a path");
  UrlParser parser(*this, strip_tabs_and_newlines(path), true);
  parser.run(UrlParser::State::PathStart);
  parser.store_path();
  serialize();
  return {};
}

void Url::set_query(std::optional<std::string_view> query) {
  if (!query) {
    query_.reset();
  } else {
    query_.emplace();
    UrlParser parser(*this, strip_tabs_and_newlines(*query), true);
    parser.run(UrlParser::State::Query);
  }
  serialize();
}

std::string url_percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace tessarin
