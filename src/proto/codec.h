// The table-driven operations on messages: wire form, Debug form, structured
// form. Generated structs forward to these; other code may call them on any
// message type `T` with a `message_info()`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "proto/errors.h"
#include "proto/info.h"

namespace tessarin::proto {

// Decoding starts with this many nesting levels.
inline constexpr int kRecursionLimit = 100;
// One decode may hold at most this many bytes of memory per input byte, plus
// the allowance, counting every heap block it makes (vector buffers with the
// messages in them, string and bytes contents, map nodes, boxes) at its real
// size: an empty element costs two input bytes but may take hundreds in
// memory, so a small input could otherwise fill gigabytes.
inline constexpr std::size_t kDecodeMemoryPerInputByte = 32;
inline constexpr std::size_t kDecodeMemoryAllowance = 64 * 1024;
// Bytes of memory one decode of `input_len` bytes may hold at most.
constexpr std::size_t decode_memory_budget(std::size_t input_len) {
  if (input_len > (SIZE_MAX - kDecodeMemoryAllowance) / kDecodeMemoryPerInputByte) return SIZE_MAX;
  return input_len * kDecodeMemoryPerInputByte + kDecodeMemoryAllowance;
}

// ---- type-erased engine ----
std::size_t encoded_len(const MessageInfo& info, const void* msg);
// Writes exactly encoded_len(info, msg) bytes at `out`; returns the end.
std::uint8_t* encode_raw(const MessageInfo& info, const void* msg, std::uint8_t* out);
void encode_append(const MessageInfo& info, const void* msg, std::vector<std::uint8_t>& out);
std::expected<std::size_t, WireEncodeError> encode_into(const MessageInfo& info, const void* msg,
                                                        std::span<std::uint8_t> out);
std::expected<void, WireDecodeError> merge(const MessageInfo& info, void* msg,
                                           std::span<const std::uint8_t> in);

struct DebugOptions {};
void append_debug(const MessageInfo& info, const void* msg, std::string& out);
std::string debug_text(const MessageInfo& info, const void* msg);
// The debug text of one member (a field or a oneof, by its name), as it
// appears inside the message's; empty when the message has no such member.
std::string debug_member_text(const MessageInfo& info, const void* msg, std::string_view member);

struct StructuredWriteOptions {
  bool redact_secrets = false;  // secret fields become "<redacted>"
};
// JSON text of the structured form.
std::string to_structured(const MessageInfo& info, const void* msg,
                          StructuredWriteOptions opts = {});
// Reads JSON text into `msg` (which should start at its defaults).
std::expected<void, StructuredError> from_structured(const MessageInfo& info, void* msg,
                                                     std::string_view json);

// ---- typed helpers ----
template <class T>
std::size_t encoded_len(const T& m) { return encoded_len(T::message_info(), &m); }

template <class T>
void encode(const T& m, std::vector<std::uint8_t>& out) { encode_append(T::message_info(), &m, out); }

template <class T>
std::vector<std::uint8_t> encode_to_vec(const T& m) {
  std::vector<std::uint8_t> out;
  encode_append(T::message_info(), &m, out);
  return out;
}

template <class T>
std::expected<T, WireDecodeError> decode(std::span<const std::uint8_t> in) {
  T m{};
  if (auto r = merge(T::message_info(), &m, in); !r) return std::unexpected(std::move(r.error()));
  return m;
}

template <class T>
std::string debug_text(const T& m) { return debug_text(T::message_info(), &m); }
template <class T>
std::string debug_member_text(const T& m, std::string_view member) {
  return debug_member_text(T::message_info(), &m, member);
}

template <class T>
std::string to_structured(const T& m, StructuredWriteOptions opts = {}) {
  return to_structured(T::message_info(), &m, opts);
}

template <class T>
std::expected<T, StructuredError> from_structured(std::string_view json) {
  T m{};
  if (auto r = from_structured(T::message_info(), &m, json); !r)
    return std::unexpected(std::move(r.error()));
  return m;
}

}  // namespace tessarin::proto
