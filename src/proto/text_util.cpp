#include "proto/text_util.h"

#include <array>
#include <charconv>
#include <cmath>

#include <boost/asio/ip/address_v6.hpp>
#include <fmt/format.h>

#include "proto/convert.h"

namespace tessarin::proto::text {

void append_float(std::string& out, double v, bool is_f32) {
  if (std::isnan(v)) { out += "NaN"; return; }
  if (std::isinf(v)) { out += v < 0 ? "-inf" : "inf"; return; }
  char buf[64];
  auto r = is_f32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v))
                  : std::to_chars(buf, buf + sizeof buf, v);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  auto e = s.find('e');
  if (e == std::string_view::npos) {
    out += s;
    if (s.find('.') == std::string_view::npos) out += ".0";
    return;
  }
  // "1e+20" -> "1e20", "1e-07" -> "1e-7"
  out += s.substr(0, e + 1);
  std::string_view ex = s.substr(e + 1);
  if (!ex.empty() && ex[0] == '+') ex.remove_prefix(1);
  bool neg = !ex.empty() && ex[0] == '-';
  if (neg) { out += '-'; ex.remove_prefix(1); }
  while (ex.size() > 1 && ex[0] == '0') ex.remove_prefix(1);
  out += ex;
}

std::string uuid_text(std::uint32_t p1, std::uint32_t p2, std::uint32_t p3, std::uint32_t p4) {
  auto b = pb_parts_to_16_bytes(p1, p2, p3, p4);
  std::string s;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += fmt::format("{:02x}", b[i]);
  }
  return s;
}

std::string ipv4_text(std::uint32_t a) {
  return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
}

std::string ipv6_text(std::uint32_t p1, std::uint32_t p2, std::uint32_t p3, std::uint32_t p4) {
  return boost::asio::ip::address_v6(pb_parts_to_16_bytes(p1, p2, p3, p4)).to_string();
}

namespace {
// Days since 1970-01-01 <-> civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}
}  // namespace

std::string timestamp_text(std::int64_t seconds, std::int32_t nanos) {
  // Normalise so that 0 <= nanos < 1e9. A peer may send any pair: when the
  // carry leaves the int64 range the instant saturates at the first or last
  // one that the text can show, since this form is never refused.
  std::int64_t carry = nanos / 1000000000;
  std::int64_t n = nanos % 1000000000;
  if (n < 0) { n += 1000000000; --carry; }
  std::int64_t s;
  if (__builtin_add_overflow(seconds, carry, &s)) {
    s = carry > 0 ? INT64_MAX : INT64_MIN;
    n = carry > 0 ? 999999999 : 0;
  }
  std::int64_t days = s / 86400, rem = s % 86400;
  if (rem < 0) { rem += 86400; --days; }
  std::int64_t y;
  unsigned mo, d;
  civil_from_days(days, y, mo, d);
  std::string out = (y >= 0 && y <= 9999) ? fmt::format("{:04}", y) : fmt::format("{:+05}", y);
  out += fmt::format("-{:02}-{:02}T{:02}:{:02}:{:02}", mo, d, rem / 3600, rem / 60 % 60, rem % 60);
  if (n != 0) {
    if (n % 1000000 == 0) out += fmt::format(".{:03}", n / 1000000);
    else if (n % 1000 == 0) out += fmt::format(".{:06}", n / 1000);
    else out += fmt::format(".{:09}", n);
  }
  out += 'Z';
  return out;
}

bool parse_timestamp(std::string_view s, std::int64_t& seconds, std::int32_t& nanos) {
  auto num = [&](std::size_t pos, std::size_t len, int& v) {
    if (pos + len > s.size()) return false;
    v = 0;
    for (std::size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, se;
  if (s.size() < 20 || !num(0, 4, y) || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' || !num(8, 2, d) ||
      (s[10] != 'T' && s[10] != 't') || !num(11, 2, h) || s[13] != ':' || !num(14, 2, mi) ||
      s[16] != ':' || !num(17, 2, se))
    return false;
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return false;
  std::size_t i = 19;
  std::int64_t frac = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (digits < 9) { frac = frac * 10 + (s[i] - '0'); ++digits; }
      ++i;
    }
    if (digits == 0) return false;
    for (; digits < 9; ++digits) frac *= 10;
  }
  std::int64_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!num(i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !num(i + 4, 2, om)) return false;
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return false;
  }
  if (i != s.size()) return false;
  seconds = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 +
            mi * 60 + se - offset;
  nanos = static_cast<std::int32_t>(frac);
  return true;
}

}  // namespace tessarin::proto::text
