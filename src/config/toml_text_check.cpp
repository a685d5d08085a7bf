// The check a document passes before toml++ sees it. Besides refusing what is
// no UTF-8, it refuses non-ASCII characters outside strings and comments:
// TOML allows none there, and toml++ 3.3's whitespace test reaches an
// unreachable point (undefined behaviour) for many such characters (U+01D5).
// toml++ runs that test on string text in one place, the first character
// after a line-ending backslash, so those characters are refused there too.
#include "config/toml_read_detail.h"

#include <variant>
#include <vector>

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

// Code points for which toml++ 3.3's non-ASCII whitespace test has no answer:
// it splits U+00A0..U+FEFF into 64 blocks and answers for only some of them.
bool whitespace_test_undefined(char32_t c) {
  if (c < 0xA0 || c > 0xFEFF) return false;
  const auto block = (c - 0xA0) / 0x3FA;
  if ((1ull << block) & 0x7FFFFFFFFFFFF75Eull) return false;
  if (c == 0xA0 || c == 0x3000 || c == 0xFEFF) return false;
  return block != 5 && block != 7;
}

// The code point at `i` of text already known to be UTF-8.
char32_t code_point_at(std::string_view text, std::size_t i) {
  const auto b = static_cast<unsigned char>(text[i]);
  const std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  char32_t c = len == 1 ? b : b & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  return c;
}

ReadFailure failure_at(std::string_view text, std::size_t i, std::string message) {
  auto [line, column] = position(text, i);
  return ReadFailure{std::move(message), line, column, {}};
}

// Where a string that starts at `i` with quote `q` ends (one past its closing
// quotes), or text.size() when it stays open; a character toml++ cannot take
// after a line-ending backslash is refused.
std::variant<std::size_t, ReadFailure> string_end(std::string_view text, std::size_t i, char q) {
  const bool multi = run_of(text, i, q) >= 3;
  i += multi ? 3 : 1;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\\' && q == '"' && multi) {
      // Unless an escape letter follows, toml++ trims white space after the
      // backslash and tests the first other character.
      std::size_t k = i + 1;
      while (k < text.size() && (text[k] == ' ' || text[k] == '\t' || text[k] == '\r' || text[k] == '\n')) ++k;
      if (k < text.size() && whitespace_test_undefined(code_point_at(text, k)))
        return failure_at(text, k, "non-ASCII character after a backslash");
      i = k == i + 1 ? i + 2 : k;
    } else if (c == '\\' && q == '"' && i + 1 < text.size()) {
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

// Where the scan stands in the TOML grammar, as far as it decides whether a
// quote opens a string. toml++ scans a malformed value up to the next white
// space, testing each character, so only a quote where a key or a value may
// start opens a string; anywhere else its text counts as outside strings.
enum class At { Key, AfterKey, Value, BareValue, AfterValue };

bool bare_end(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',' || c == ']' || c == '}' || c == '#'; }

}  // namespace

std::optional<ReadFailure> check_toml_text(std::string_view text) {
  if (std::size_t good = utf8_prefix(text); good != text.size()) return failure_at(text, good, "invalid UTF-8 sequence");
  // toml++ skips a byte order mark at the start.
  std::size_t i = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  At at = At::Key;
  std::vector<char> nest;  // open '[' (arrays and table headers) and '{'
  while (i < text.size()) {
    const char c = text[i];
    if (at == At::BareValue && bare_end(c)) at = At::AfterValue;
    if (c == '#') {
      while (i < text.size() && text[i] != '\n') ++i;
      continue;
    }
    if (static_cast<unsigned char>(c) >= 0x80) return failure_at(text, i, "non-ASCII character outside a string or comment");
    const bool token_start = i == 0 || std::string_view(" \t\r\n=[,{.").find(text[i - 1]) != std::string_view::npos;
    if ((c == '"' || c == '\'') && (at == At::Key || at == At::Value) && token_start) {
      auto end = string_end(text, i, c);
      if (auto* failure = std::get_if<ReadFailure>(&end)) return std::move(*failure);
      i = std::get<std::size_t>(end);
      at = at == At::Key ? At::AfterKey : At::AfterValue;
      continue;
    }
    switch (c) {
      case ' ': case '\t': case '\r': break;
      case '\n': if (nest.empty()) at = At::Key; break;
      case '.': if (at != At::Key) at = at == At::AfterKey ? At::Key : At::AfterValue; break;
      case '=': at = at == At::Key || at == At::AfterKey ? At::Value : At::AfterValue; break;
      case '[':
        // An array where a value starts; a table header at the start of a line.
        if (at == At::Value || (at == At::Key && nest.empty())) nest.push_back('[');
        else at = At::AfterValue;
        break;
      case '{':
        if (at == At::Value) nest.push_back('{'), at = At::Key;
        else at = At::AfterValue;
        break;
      case ',':
        at = nest.empty() ? At::AfterValue : nest.back() == '[' ? At::Value : At::Key;
        break;
      case ']': case '}':
        if (!nest.empty()) nest.pop_back();
        at = At::AfterValue;
        break;
      default:  // a bare key or value character
        if (at == At::Value) at = At::BareValue;
        else if (at == At::AfterKey) at = At::AfterValue;
    }
    ++i;
  }
  return std::nullopt;
}

}  // namespace tessarin::config::detail
