// UTF-8: strict validation (no overlong forms, no surrogates, nothing above
// U+10FFFF) and the lossy decode/encode pair used to repair text for output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tessarin {

bool valid_utf8(const uint8_t* s, size_t n);
inline bool valid_utf8(std::string_view s) {
  return valid_utf8(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Each byte that does not start a valid sequence becomes one U+FFFD.
std::u32string decode_utf8_lossy(std::string_view s);
std::string encode_utf8(std::u32string_view text);

// Whether `c` has the Unicode White_Space property.
bool is_white_space(char32_t c);
// `s` without the white space (Unicode White_Space, UTF-8 encoded) at both
// ends; bytes that are not valid UTF-8 are kept as they are.
std::string_view trim_white_space(std::string_view s);

}  // namespace tessarin
