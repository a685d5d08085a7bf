#include "base/escape.h"

namespace tessarin {
namespace {

enum class Code { Brace, Hex4Lower, Hex4Upper, Byte };

struct Rules {
  std::string_view open;
  bool nul_short;    // \0
  bool bf_short;     // \b and \f
  bool escape_del;   // 0x7f
  bool escape_high;  // 0x80 and above
  Code code;
};

constexpr Rules rules_of(EscapeStyle style) {
  switch (style) {
    case EscapeStyle::Debug: return {"\"", true, false, true, false, Code::Brace};
    case EscapeStyle::ConfigDebug: return {"\"", false, false, true, false, Code::Brace};
    case EscapeStyle::Json: return {"\"", false, true, false, false, Code::Hex4Lower};
    case EscapeStyle::Toml: return {"\"", false, true, true, false, Code::Hex4Upper};
    case EscapeStyle::Bytes: break;
  }
  return {"b\"", false, false, true, true, Code::Byte};
}

void append_code(std::string& out, unsigned char c, Code code) {
  static constexpr char kLower[] = "0123456789abcdef";
  static constexpr char kUpper[] = "0123456789ABCDEF";
  switch (code) {
    case Code::Brace:
      out += "\\u{";
      if (c >= 0x10) out += kLower[c >> 4];
      out += kLower[c & 15];
      out += '}';
      return;
    case Code::Hex4Lower:
    case Code::Hex4Upper: {
      const char* hex = code == Code::Hex4Lower ? kLower : kUpper;
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 15];
      return;
    }
    case Code::Byte:
      out += "\\x";
      out += kLower[c >> 4];
      out += kLower[c & 15];
      return;
  }
}

}  // namespace

void append_quoted(std::string& out, std::string_view s, EscapeStyle style) {
  const Rules r = rules_of(style);
  out += r.open;
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0':
        if (r.nul_short) { out += "\\0"; continue; }
        break;
      case '\b':
        if (r.bf_short) { out += "\\b"; continue; }
        break;
      case '\f':
        if (r.bf_short) { out += "\\f"; continue; }
        break;
      default: break;
    }
    if (c < 0x20 || (c == 0x7f && r.escape_del) || (c >= 0x80 && r.escape_high)) {
      append_code(out, c, r.code);
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

std::string quoted(std::string_view s, EscapeStyle style) {
  std::string out;
  out.reserve(s.size() + 3);
  append_quoted(out, s, style);
  return out;
}

}  // namespace tessarin
