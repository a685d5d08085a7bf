// A parsed structured value that keeps every object entry in input order,
// duplicates included, so readers can refuse a key given twice.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proto/errors.h"

namespace tessarin::proto {

struct SValue {
  enum class Type : std::uint8_t { Null, Bool, Negative, Unsigned, Float, String, Array, Object };
  Type type = Type::Null;
  bool b = false;
  std::int64_t i = 0;   // Negative
  std::uint64_t u = 0;  // Unsigned
  double d = 0;         // Float
  std::string s;        // String
  std::vector<SValue> items;     // Array elements, or Object values
  std::vector<std::string> keys;  // Object keys, parallel to items
};

// Nesting of JSON arrays and objects accepted by parse_structured.
inline constexpr int kStructuredDepthLimit = 128;

// Parses JSON text (SAX, so duplicate keys survive).
std::expected<SValue, StructuredError> parse_structured(std::string_view json);

// serde-style description of a value in error texts: "integer `5`", "map", ...
std::string describe(const SValue& v);

struct MessageInfo;
struct StructuredReadOptions {
  // Read as a JSON value rather than as the text's entries: an object's keys
  // are visited in ascending byte order, once each (the last of equal keys
  // counts), name fields only by their exact name, never by position, and a
  // oneof is a string or a one-key map named only by member name.
  bool json_value = false;
};
// Reads an already parsed value into `msg` (which should start at its defaults).
std::expected<void, StructuredError> from_structured_value(const MessageInfo& info, void* msg, const SValue& v,
                                                           StructuredReadOptions opts = {});

}  // namespace tessarin::proto
