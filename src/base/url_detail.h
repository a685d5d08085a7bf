// Internals of the URL parser shared by its source files: character classes,
// percent-encode sets, the host parser and the state machine's class.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/url.h"

namespace tessarin {
namespace url_detail {

constexpr int kEof = -1;

inline bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_digit(int c) { return c >= '0' && c <= '9'; }
inline bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
inline int hex_value(int c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }
inline char to_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

inline bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

inline std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

inline bool in_encode_set(uint8_t c, EncodeSet set) {
  if (c < 0x20 || c > 0x7e) return true;
  switch (set) {
    case EncodeSet::C0Control:
      return false;
    case EncodeSet::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery:
      return in_encode_set(c, EncodeSet::Query) || c == '\'';
    case EncodeSet::Path:
      return in_encode_set(c, EncodeSet::Query) || c == '?' || c == '`' || c == '{' || c == '}';
    case EncodeSet::Userinfo:
      return in_encode_set(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= '^') || c == '|';
  }
  return true;
}

inline void append_encoded(std::string& out, uint8_t c, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (!in_encode_set(c, set)) {
    out.push_back(static_cast<char>(c));
    return;
  }
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

inline bool is_forbidden_host_char(uint8_t c) {
  switch (c) {
    case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

inline bool is_forbidden_domain_char(uint8_t c) { return is_forbidden_host_char(c) || c <= 0x1f || c == '%' || c == 0x7f; }

inline bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

inline bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return to_lower(x) == to_lower(y); });
}

inline bool is_single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }
inline bool is_double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

struct ParsedHost {
  HostKind kind = HostKind::Domain;
  std::string text;
  std::array<uint8_t, 16> bytes{};
};

// The host parser; `opaque` for the hosts of non-special schemes.
std::optional<ParsedHost> parse_host(std::string_view input, bool opaque);

}  // namespace url_detail

// The state machine over one URL record. Setters run it from the path start or
// query state with `state_override` set, as the standard's setters do.
class UrlParser {
 public:
  enum class State {
    SchemeStart, Scheme, SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, PathOrAuthority, Authority,
    Host, Port, File, FileSlash, FileHost, PathStart, Path, OpaquePath, Query, Fragment,
  };

  UrlParser(Url& url, std::string input, bool state_override)
      : url_(url), in_(std::move(input)), state_override_(state_override) {}

  bool run(State state);
  // Joins the collected segments into the URL's path (not for opaque paths).
  void store_path() {
    url_.path_.clear();
    for (const auto& seg : segments_) {
      url_.path_ += '/';
      url_.path_ += seg;
    }
  }

 private:
  // One step at input position `p` (code point `c`, or kEof): may change the
  // state and move `p` back to reconsume or forward to skip; false on failure.
  // Scheme, authority, host, port and file states:
  bool step_authority(State& state, ptrdiff_t& p, int c);
  bool step_scheme(State& state, ptrdiff_t& p, int c);
  // `ends`: c ends the host or port (end of input, a slash, '?' or '#').
  bool step_host(State& state, ptrdiff_t& p, int c, bool ends);
  bool step_port(State& state, ptrdiff_t& p, int c, bool ends);
  bool step_file_host(State& state, ptrdiff_t& p, int c);
  // Slashes between scheme and authority, and the file states before the host.
  void step_slashes(State& state, ptrdiff_t& p, int c);
  void take_userinfo();
  // Path start, path, opaque path, query and fragment states:
  bool step_path(State& state, ptrdiff_t& p, int c);

  int at(ptrdiff_t i) const {
    return i >= 0 && i < static_cast<ptrdiff_t>(in_.size()) ? static_cast<uint8_t>(in_[i]) : url_detail::kEof;
  }
  bool special() const { return url_detail::is_special_scheme(url_.scheme_); }
  bool set_host(std::string_view buffer);
  void shorten_path();
  void end_segment(bool slash);
  void start_query(State& state);
  void start_fragment(State& state);

  Url& url_;
  std::string in_;
  bool state_override_;
  std::vector<std::string> segments_;
  // Scratch of one run.
  std::string buffer_;
  bool at_sign_seen_ = false, inside_brackets_ = false, password_token_seen_ = false, port_digits_ = false;
  uint32_t port_value_ = 0;
};

}  // namespace tessarin
