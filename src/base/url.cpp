// The WHATWG basic URL parser for absolute URLs (no base URL), the host parser
// and the serializer. The state machine mirrors the standard's so that the two
// can be compared line by line.
#include "base/url.h"

#include <algorithm>
#include <vector>

namespace tessarin {
namespace {

constexpr int kEof = -1;

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(int c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }
char to_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

bool in_encode_set(uint8_t c, EncodeSet set) {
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

void append_encoded(std::string& out, uint8_t c, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (!in_encode_set(c, set)) {
    out.push_back(static_cast<char>(c));
    return;
  }
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

bool is_forbidden_host_char(uint8_t c) {
  switch (c) {
    case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain_char(uint8_t c) { return is_forbidden_host_char(c) || c <= 0x1f || c == '%' || c == 0x7f; }

// ---- IPv4 ----

// Saturates far above 2^32 so that the range checks still fail.
std::optional<uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  uint64_t value = 0;
  for (char ch : s) {
    int d;
    if (radix == 16 && is_hex(ch)) {
      d = hex_value(ch);
    } else if (is_digit(ch) && ch - '0' < radix) {
      d = ch - '0';
    } else {
      return std::nullopt;
    }
    value = std::min<uint64_t>(value * radix + d, uint64_t{1} << 40);
  }
  return value;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

bool ends_in_a_number(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char ch) { return is_digit(ch); })) return true;
  return parse_ipv4_number(last).has_value();
}

std::optional<uint32_t> parse_ipv4(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  if (numbers.back() >= (uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
  uint64_t ipv4 = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<uint32_t>(ipv4);
}

// Four decimal parts without leading zeros: the only form an opaque host may
// take to count as an IPv4 address.
std::optional<uint32_t> parse_dotted_quad(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.size() != 4) return std::nullopt;
  uint32_t out = 0;
  for (auto part : parts) {
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return std::nullopt;
    uint32_t v = 0;
    for (char ch : part) {
      if (!is_digit(ch)) return std::nullopt;
      v = v * 10 + (ch - '0');
    }
    if (v > 255) return std::nullopt;
    out = (out << 8) | v;
  }
  return out;
}

std::string serialize_ipv4(uint32_t a) {
  return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
}

// ---- IPv6 ----

std::optional<std::array<uint16_t, 8>> parse_ipv6(std::string_view s) {
  std::array<uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  size_t p = 0;
  auto at = [&](size_t i) -> int { return i < s.size() ? static_cast<uint8_t>(s[i]) : kEof; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != kEof) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    size_t length = 0;
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + hex_value(at(p));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != kEof) {
        int v4 = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (!is_digit(at(p))) return std::nullopt;
        while (is_digit(at(p))) {
          int number = at(p) - '0';
          if (v4 == -1) {
            v4 = number;
          } else if (v4 == 0) {
            return std::nullopt;
          } else {
            v4 = v4 * 10 + number;
          }
          if (v4 > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<uint16_t>(address[piece] * 0x100 + v4);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    } else if (at(p) == ':') {
      ++p;
      if (at(p) == kEof) return std::nullopt;
    } else if (at(p) != kEof) {
      return std::nullopt;
    }
    address[piece++] = static_cast<uint16_t>(value);
  }
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

// Lower-case groups, the first longest run of two or more zero groups as "::".
std::string serialize_ipv6(const std::array<uint16_t, 8>& a) {
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    out += fmt::format("{:x}", a[i]);
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// ---- host ----

struct ParsedHost {
  HostKind kind = HostKind::Domain;
  std::string text;
  std::array<uint8_t, 16> bytes{};
};

ParsedHost ipv4_host(uint32_t a) {
  ParsedHost h{HostKind::Ipv4, serialize_ipv4(a), {}};
  for (int i = 0; i < 4; ++i) h.bytes[i] = static_cast<uint8_t>(a >> (24 - 8 * i));
  return h;
}

std::optional<ParsedHost> parse_host(std::string_view input, bool opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    auto a = parse_ipv6(input.substr(1, input.size() - 2));
    if (!a) return std::nullopt;
    ParsedHost h{HostKind::Ipv6, serialize_ipv6(*a), {}};
    for (int i = 0; i < 8; ++i) {
      h.bytes[2 * i] = static_cast<uint8_t>((*a)[i] >> 8);
      h.bytes[2 * i + 1] = static_cast<uint8_t>((*a)[i]);
    }
    return h;
  }
  if (opaque) {
    ParsedHost h;
    for (char ch : input) {
      if (is_forbidden_host_char(static_cast<uint8_t>(ch))) return std::nullopt;
      append_encoded(h.text, static_cast<uint8_t>(ch), EncodeSet::C0Control);
    }
    if (auto a = parse_dotted_quad(h.text)) return ipv4_host(*a);
    return h;
  }
  // Domain to ASCII: without IDNA support only ASCII names are accepted, and
  // for those the standard's mapping is plain lower-casing.
  std::string domain = url_percent_decode(input);
  for (char& ch : domain) {
    if (static_cast<uint8_t>(ch) >= 0x80 || is_forbidden_domain_char(static_cast<uint8_t>(ch))) return std::nullopt;
    ch = to_lower(ch);
  }
  if (domain.empty()) return std::nullopt;
  if (ends_in_a_number(domain)) {
    auto a = parse_ipv4(domain);
    if (!a) return std::nullopt;
    return ipv4_host(*a);
  }
  return ParsedHost{HostKind::Domain, std::move(domain), {}};
}

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return to_lower(x) == to_lower(y); });
}

bool is_single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

std::string strip_tabs_and_newlines(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s)
    if (ch != '\t' && ch != '\n' && ch != '\r') out.push_back(ch);
  return out;
}

}  // namespace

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
  bool special() const { return is_special_scheme(url_.scheme_); }
  bool set_host(std::string_view buffer) {
    auto h = parse_host(buffer, !special());
    if (!h) return false;
    url_.host_ = std::move(h->text);
    url_.host_kind_ = h->kind;
    url_.ip_bytes_ = h->bytes;
    url_.host_present_ = true;
    return true;
  }
  void shorten_path() {
    if (url_.scheme_ == "file" && segments_.size() == 1 && segments_[0].size() == 2 && is_alpha(segments_[0][0]) &&
        segments_[0][1] == ':')
      return;
    if (!segments_.empty()) segments_.pop_back();
  }

  Url& url_;
  std::string in_;
  bool state_override_;
  std::vector<std::string> segments_;
};

bool UrlParser::run(State state) {
  const auto n = static_cast<ptrdiff_t>(in_.size());
  std::string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false, port_digits = false;
  uint32_t port_value = 0;
  auto at = [&](ptrdiff_t i) -> int { return i >= 0 && i < n ? static_cast<uint8_t>(in_[i]) : kEof; };
  for (ptrdiff_t p = 0;; ++p) {
    const int c = at(p);
    const bool sp = special();
    const bool slash = c == '/' || (sp && c == '\\');
    switch (state) {
      case State::SchemeStart:
        if (!is_alpha(c)) return false;  // no scheme, and there is no base URL
        buffer += to_lower(static_cast<char>(c));
        state = State::Scheme;
        break;
      case State::Scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer += to_lower(static_cast<char>(c));
        } else if (c == ':') {
          url_.scheme_ = std::move(buffer);
          buffer.clear();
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
        } else {
          return false;
        }
        break;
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
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --p;
        }
        break;
      case State::Authority:
        if (c == '@') {
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char ch : buffer) {
            if (ch == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url_.password_ : url_.username_, static_cast<uint8_t>(ch),
                           EncodeSet::Userinfo);
          }
          buffer.clear();
        } else if (c == kEof || slash || c == '?' || c == '#') {
          if (at_sign_seen && buffer.empty()) return false;
          p -= static_cast<ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer += static_cast<char>(c);
        }
        break;
      case State::Host:
        if (c == ':' && !inside_brackets) {
          if (buffer.empty() || !set_host(buffer)) return false;
          buffer.clear();
          state = State::Port;
        } else if (c == kEof || slash || c == '?' || c == '#') {
          --p;
          if (sp && buffer.empty()) return false;
          if (!set_host(buffer)) return false;
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += static_cast<char>(c);
        }
        break;
      case State::Port:
        if (is_digit(c)) {
          port_digits = true;
          port_value = port_value * 10 + static_cast<uint32_t>(c - '0');
          if (port_value > 65535) return false;
        } else if (c == kEof || slash || c == '?' || c == '#') {
          if (port_digits) {
            auto port = static_cast<uint16_t>(port_value);
            url_.port_ = port == default_port(url_.scheme_) ? std::nullopt : std::optional<uint16_t>(port);
          }
          state = State::PathStart;
          --p;
        } else {
          return false;
        }
        break;
      case State::File:
        url_.host_.clear();
        url_.host_present_ = true;
        url_.host_kind_ = HostKind::Domain;
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else {
          state = State::Path;
          --p;
        }
        break;
      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          state = State::Path;
          --p;
        }
        break;
      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_windows_drive_letter(buffer)) {
            state = State::Path;  // the buffer becomes the first path segment
          } else {
            if (!buffer.empty()) {
              if (!set_host(buffer)) return false;
              if (url_.host_ == "localhost") url_.host_.clear();
            }
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;
      case State::PathStart:
        if (sp) {
          state = State::Path;
          if (!slash) --p;
        } else if (!state_override_ && c == '?') {
          url_.query_.emplace();
          state = State::Query;
        } else if (!state_override_ && c == '#') {
          url_.fragment_.emplace();
          state = State::Fragment;
        } else if (c != kEof) {
          state = State::Path;
          if (c != '/') --p;
        } else if (state_override_ && !url_.host_present_) {
          segments_.emplace_back();
        }
        break;
      case State::Path:
        if (c == kEof || slash || (!state_override_ && (c == '?' || c == '#'))) {
          if (is_double_dot(buffer)) {
            shorten_path();
            if (!slash) segments_.emplace_back();
          } else if (is_single_dot(buffer)) {
            if (!slash) segments_.emplace_back();
          } else {
            if (url_.scheme_ == "file" && segments_.empty() && is_windows_drive_letter(buffer)) buffer[1] = ':';
            segments_.push_back(std::move(buffer));
          }
          buffer.clear();
          if (c == '?') {
            url_.query_.emplace();
            state = State::Query;
          } else if (c == '#') {
            url_.fragment_.emplace();
            state = State::Fragment;
          }
        } else {
          append_encoded(buffer, static_cast<uint8_t>(c), EncodeSet::Path);
        }
        break;
      case State::OpaquePath:
        if (c == '?') {
          url_.query_.emplace();
          state = State::Query;
        } else if (c == '#') {
          url_.fragment_.emplace();
          state = State::Fragment;
        } else if (c != kEof) {
          append_encoded(url_.path_, static_cast<uint8_t>(c), EncodeSet::C0Control);
        }
        break;
      case State::Query:
        if (!state_override_ && c == '#') {
          url_.fragment_.emplace();
          state = State::Fragment;
        } else if (c != kEof) {
          append_encoded(*url_.query_, static_cast<uint8_t>(c), sp ? EncodeSet::SpecialQuery : EncodeSet::Query);
        }
        break;
      case State::Fragment:
        if (c != kEof) append_encoded(*url_.fragment_, static_cast<uint8_t>(c), EncodeSet::Fragment);
        break;
    }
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
