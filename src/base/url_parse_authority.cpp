// The URL state machine from the scheme to the port, and the file host states.
#include "base/url_detail.h"

namespace tessarin {
using namespace url_detail;

bool UrlParser::set_host(std::string_view buffer) {
  auto h = parse_host(buffer, !special());
  if (!h) return false;
  url_.host_ = std::move(h->text);
  url_.host_kind_ = h->kind;
  url_.ip_bytes_ = h->bytes;
  url_.host_present_ = true;
  return true;
}

bool UrlParser::step_scheme(State& state, ptrdiff_t& p, int c) {
  if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
    buffer_ += to_lower(static_cast<char>(c));
    return true;
  }
  if (c != ':') return false;
  url_.scheme_ = std::move(buffer_);
  buffer_.clear();
  if (url_.scheme_ == "file") {
    state = State::File;
  } else if (special()) {
    state = State::SpecialAuthoritySlashes;
  } else if (at(p + 1) == '/') {
    state = State::PathOrAuthority;
    ++p;
  } else {
    url_.opaque_path_ = true;
    state = State::OpaquePath;
  }
  return true;
}

// The buffer up to an '@' is user info: the first ':' splits the user name
// from the password; a later '@' was part of it.
void UrlParser::take_userinfo() {
  if (at_sign_seen_) buffer_.insert(0, "%40");
  at_sign_seen_ = true;
  for (char ch : buffer_) {
    if (ch == ':' && !password_token_seen_) {
      password_token_seen_ = true;
      continue;
    }
    append_encoded(password_token_seen_ ? url_.password_ : url_.username_, static_cast<uint8_t>(ch),
                   EncodeSet::Userinfo);
  }
  buffer_.clear();
}

bool UrlParser::step_host(State& state, ptrdiff_t& p, int c, bool ends) {
  if (c == ':' && !inside_brackets_) {
    if (buffer_.empty() || !set_host(buffer_)) return false;
    buffer_.clear();
    state = State::Port;
  } else if (ends) {
    --p;
    if (special() && buffer_.empty()) return false;
    if (!set_host(buffer_)) return false;
    buffer_.clear();
    state = State::PathStart;
  } else {
    if (c == '[') inside_brackets_ = true;
    if (c == ']') inside_brackets_ = false;
    buffer_ += static_cast<char>(c);
  }
  return true;
}

bool UrlParser::step_port(State& state, ptrdiff_t& p, int c, bool ends) {
  if (is_digit(c)) {
    port_digits_ = true;
    port_value_ = port_value_ * 10 + static_cast<uint32_t>(c - '0');
    return port_value_ <= 65535;
  }
  if (!ends) return false;
  if (port_digits_) {
    auto port = static_cast<uint16_t>(port_value_);
    url_.port_ = port == default_port(url_.scheme_) ? std::nullopt : std::optional<uint16_t>(port);
  }
  state = State::PathStart;
  --p;
  return true;
}

bool UrlParser::step_file_host(State& state, ptrdiff_t& p, int c) {
  if (!(c == kEof || c == '/' || c == '\\' || c == '?' || c == '#')) {
    buffer_ += static_cast<char>(c);
    return true;
  }
  --p;
  if (is_windows_drive_letter(buffer_)) {
    state = State::Path;  // the buffer becomes the first path segment
    return true;
  }
  if (!buffer_.empty()) {
    if (!set_host(buffer_)) return false;
    if (url_.host_ == "localhost") url_.host_.clear();
  }
  buffer_.clear();
  state = State::PathStart;
  return true;
}

// The states that only move on or reconsume.
void UrlParser::step_slashes(State& state, ptrdiff_t& p, int c) {
  switch (state) {
    case State::SpecialAuthoritySlashes:
      state = State::SpecialAuthorityIgnoreSlashes;
      if (c == '/' && at(p + 1) == '/') {
        ++p;
      } else {
        --p;
      }
      break;
    case State::SpecialAuthorityIgnoreSlashes:
      if (c != '/' && c != '\\') {
        state = State::Authority;
        --p;
      }
      break;
    case State::PathOrAuthority:
      state = c == '/' ? State::Authority : State::Path;
      if (c != '/') --p;
      break;
    case State::File:
      url_.host_.clear();
      url_.host_present_ = true;
      url_.host_kind_ = HostKind::Domain;
      [[fallthrough]];
    case State::FileSlash: {
      const bool next = c == '/' || c == '\\';
      if (next) {
        state = state == State::File ? State::FileSlash : State::FileHost;
      } else {
        state = State::Path;
        --p;
      }
      break;
    }
    default:
      break;
  }
}

bool UrlParser::step_authority(State& state, ptrdiff_t& p, int c) {
  const bool slash = c == '/' || (special() && c == '\\');
  const bool ends = c == kEof || slash || c == '?' || c == '#';
  switch (state) {
    case State::SchemeStart:
      if (!is_alpha(c)) return false;  // no scheme, and there is no base URL
      buffer_ += to_lower(static_cast<char>(c));
      state = State::Scheme;
      return true;
    case State::Scheme:
      return step_scheme(state, p, c);
    case State::Authority:
      if (c == '@') {
        take_userinfo();
      } else if (ends) {
        if (at_sign_seen_ && buffer_.empty()) return false;
        p -= static_cast<ptrdiff_t>(buffer_.size()) + 1;
        buffer_.clear();
        state = State::Host;
      } else {
        buffer_ += static_cast<char>(c);
      }
      return true;
    case State::Host:
      return step_host(state, p, c, ends);
    case State::Port:
      return step_port(state, p, c, ends);
    case State::FileHost:
      return step_file_host(state, p, c);
    default:
      step_slashes(state, p, c);
      return true;
  }
}

}  // namespace tessarin
