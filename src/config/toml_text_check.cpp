// The check a document passes before toml++ sees it. Besides refusing what is
// no UTF-8, it refuses non-ASCII characters outside strings and comments:
// TOML allows none there, and toml++ 3.3's whitespace test reaches an
// unreachable point (undefined behaviour) for many such characters (U+01D5).
#include "config/toml_read_detail.h"

#include "base/utf8.h"

namespace tessarin::config::detail {
namespace {

std::size_t run_of(std::string_view text, std::size_t i, char c) {
  std::size_t n = 0;
  while (i + n < text.size() && text[i + n] == c) ++n;
  return n;
}

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Line and column (in characters, from 1) of byte `end`, as toml++ counts them.
std::pair<uint32_t, uint32_t> position(std::string_view text, std::size_t end) {
  uint32_t line = 1, column = 1;
  for (std::size_t k = 0; k < end; ++k) {
    if (text[k] == '\n') line++, column = 1;
    else if (!continuation(static_cast<unsigned char>(text[k]))) ++column;
  }
  return {line, column};
}

// Length of the UTF-8 prefix of `text`.
std::size_t utf8_prefix(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  std::size_t good = 0;
  while (good < text.size()) {
    const auto b = bytes[good];
    const std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    if (good + len > text.size() || !valid_utf8(bytes + good, len)) break;
    good += len;
  }
  return good;
}

ReadFailure failure_at(std::string_view text, std::size_t i, std::string message) {
  auto [line, column] = position(text, i);
  return ReadFailure{std::move(message), line, column, {}};
}

// Where a string that starts at `i` with quote `q` ends (one past its closing
// quotes), or text.size() when it stays open.
std::size_t string_end(std::string_view text, std::size_t i, char q) {
  const bool multi = run_of(text, i, q) >= 3;
  i += multi ? 3 : 1;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\\' && q == '"' && i + 1 < text.size()) {
      i += 2;
    } else if (c == '\n' && !multi) {
      return i;  // toml++ refuses the open string here
    } else if (c == q) {
      const std::size_t n = run_of(text, i, q);
      if (!multi) return i + 1;
      // Up to two quotes before the closing three belong to the string.
      if (n >= 3) return i + std::min<std::size_t>(n, 5);
      i += n;
    } else {
      ++i;
    }
  }
  return i;
}

}  // namespace

std::optional<ReadFailure> check_toml_text(std::string_view text) {
  if (std::size_t good = utf8_prefix(text); good != text.size()) return failure_at(text, good, "invalid UTF-8 sequence");
  // toml++ skips a byte order mark at the start.
  std::size_t i = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '#') {
      while (i < text.size() && text[i] != '\n') ++i;
    } else if (c == '"' || c == '\'') {
      i = string_end(text, i, c);
    } else if (static_cast<unsigned char>(c) >= 0x80) {
      return failure_at(text, i, "non-ASCII character outside a string or comment");
    } else {
      ++i;
    }
  }
  return std::nullopt;
}

}  // namespace tessarin::config::detail
