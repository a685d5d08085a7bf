// Quoted, escaped string texts, one style per output form.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tessarin {

// Every style escapes `"`, `\`, newline, carriage return and tab with a
// backslash and a letter; they differ in the rest:
enum class EscapeStyle {
  Debug,        // "..."; \0; other controls and DEL as \u{1f}
  ConfigDebug,  // as Debug, but NUL too as \u{0} (the configuration texts' form)
  Json,         // "..."; \b \f; other controls as \u001f; DEL as is
  Toml,         // "..."; \b \f; other controls and DEL as \u001F
  Bytes,        // b"..."; every byte outside printable ASCII as \xNN
};

// Appends `s` quoted in `style` to `out`.
void append_quoted(std::string& out, std::string_view s, EscapeStyle style);
std::string quoted(std::string_view s, EscapeStyle style);
inline std::string quoted(std::span<const uint8_t> bytes, EscapeStyle style) {
  return quoted(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), style);
}

}  // namespace tessarin
