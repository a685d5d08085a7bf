// The host parser: IPv4 (with the legacy number forms), IPv6, opaque hosts
// and ASCII domains.
#include <algorithm>

#include <fmt/format.h>

#include "base/byte_order.h"
#include "base/url_detail.h"

namespace tessarin::url_detail {
namespace {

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

// The dotted IPv4 tail of an IPv6 address, from `p` to the end, into the
// last two pieces starting at `piece`.
bool parse_ipv4_tail(std::string_view s, size_t p, std::array<uint16_t, 8>& address, int& piece) {
  auto at = [&](size_t i) -> int { return i < s.size() ? static_cast<uint8_t>(s[i]) : kEof; };
  if (piece > 6) return false;
  int numbers_seen = 0;
  while (at(p) != kEof) {
    int v4 = -1;
    if (numbers_seen > 0) {
      if (at(p) == '.' && numbers_seen < 4) {
        ++p;
      } else {
        return false;
      }
    }
    if (!is_digit(at(p))) return false;
    while (is_digit(at(p))) {
      int number = at(p) - '0';
      if (v4 == -1) {
        v4 = number;
      } else if (v4 == 0) {
        return false;
      } else {
        v4 = v4 * 10 + number;
      }
      if (v4 > 255) return false;
      ++p;
    }
    address[piece] = static_cast<uint16_t>(address[piece] * 0x100 + v4);
    ++numbers_seen;
    if (numbers_seen == 2 || numbers_seen == 4) ++piece;
  }
  return numbers_seen == 4;
}

// Moves the pieces after a "::" to the end, leaving zeros in the gap.
void expand_compressed(std::array<uint16_t, 8>& address, int piece, int compress) {
  int swaps = piece - compress;
  piece = 7;
  while (piece != 0 && swaps > 0) {
    std::swap(address[piece], address[compress + swaps - 1]);
    --piece;
    --swaps;
  }
}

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
      if (!parse_ipv4_tail(s, p - length, address, piece)) return std::nullopt;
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
    expand_compressed(address, piece, compress);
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

ParsedHost ipv4_host(uint32_t a) {
  ParsedHost h{HostKind::Ipv4, serialize_ipv4(a), {}};
  store_u32_be(h.bytes.data(), a);
  return h;
}

}  // namespace

std::optional<ParsedHost> parse_host(std::string_view input, bool opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    auto a = parse_ipv6(input.substr(1, input.size() - 2));
    if (!a) return std::nullopt;
    ParsedHost h{HostKind::Ipv6, serialize_ipv6(*a), {}};
    for (int i = 0; i < 8; ++i) store_u16_be(h.bytes.data() + 2 * i, (*a)[i]);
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

}  // namespace tessarin::url_detail
