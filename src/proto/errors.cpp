#include "proto/errors.h"

#include "base/escape.h"
#include "proto/text_util.h"

namespace tessarin::proto {

std::string WireDecodeError::text() const {
  std::string s = "failed to decode Protobuf message: ";
  for (const auto& [message, field] : stack) {
    s += message;
    s += '.';
    s += field;
    s += ": ";
  }
  s += description;
  return s;
}

std::string WireDecodeError::debug_text() const {
  std::string s = "DecodeError { description: ";
  append_quoted(s, description, EscapeStyle::Debug);
  s += ", stack: [";
  for (std::size_t i = 0; i < stack.size(); ++i) {
    if (i) s += ", ";
    s += '(';
    append_quoted(s, stack[i].first, EscapeStyle::Debug);
    s += ", ";
    append_quoted(s, stack[i].second, EscapeStyle::Debug);
    s += ')';
  }
  s += "] }";
  return s;
}

std::string WireEncodeError::text() const {
  return fmt::format(
      "failed to encode Protobuf message; insufficient buffer capacity (required: {}, remaining: {})", required,
      remaining);
}

}  // namespace tessarin::proto
