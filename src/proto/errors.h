// Failures of the wire codec and of the structured form.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace tessarin::proto {

// A failed decode: a description and the (code name, field name) pairs of the
// fields it left, innermost first.
struct WireDecodeError {
  std::string description;
  std::vector<std::pair<std::string_view, std::string_view>> stack;

  WireDecodeError() = default;
  explicit WireDecodeError(std::string d) : description(std::move(d)) {}
  void push(std::string_view message, std::string_view field) { stack.emplace_back(message, field); }

  // "failed to decode Protobuf message: Timeout.error_message: Error.error_kind: ..."
  std::string text() const;
  // Rust-Debug-like: DecodeError { description: "...", stack: [("Error", "error_kind")] }
  std::string debug_text() const;
  bool operator==(const WireDecodeError&) const = default;
};

struct WireEncodeError {
  std::size_t required = 0;
  std::size_t remaining = 0;
  std::string text() const;
  bool operator==(const WireEncodeError&) const = default;
};

// A failed structured read (or JSON syntax error); the text is all there is.
struct StructuredError {
  std::string message;
  const std::string& text() const { return message; }
  bool operator==(const StructuredError&) const = default;
};

}  // namespace tessarin::proto

template <>
struct fmt::formatter<tessarin::proto::WireDecodeError> : fmt::formatter<std::string_view> {
  auto format(const tessarin::proto::WireDecodeError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
