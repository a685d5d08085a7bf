// Low-level pieces of the proto3 wire format shared by the encoder and decoder.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "proto/info.h"

namespace tessarin::proto::wire {

enum WireType : std::uint8_t {
  kVarint = 0,
  kSixtyFourBit = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kThirtyTwoBit = 5,
};

inline std::string_view wire_type_name(unsigned wt) {
  switch (wt) {
    case kVarint: return "Varint";
    case kSixtyFourBit: return "SixtyFourBit";
    case kLengthDelimited: return "LengthDelimited";
    case kStartGroup: return "StartGroup";
    case kEndGroup: return "EndGroup";
    default: return "ThirtyTwoBit";
  }
}

inline WireType wire_type_of(Kind k) {
  switch (k) {
    case Kind::Fixed64: case Kind::SFixed64: case Kind::Double: return kSixtyFourBit;
    case Kind::Fixed32: case Kind::SFixed32: case Kind::Float: return kThirtyTwoBit;
    case Kind::String: case Kind::Bytes: case Kind::Message: return kLengthDelimited;
    default: return kVarint;
  }
}

inline bool is_numeric(Kind k) {
  return k != Kind::String && k != Kind::Bytes && k != Kind::Message;
}

inline std::size_t varint_len(std::uint64_t v) {
  return static_cast<std::size_t>((64 - std::countl_zero(v | 1) + 6) / 7);
}

inline std::uint8_t* put_varint(std::uint64_t v, std::uint8_t* p) {
  while (v >= 0x80) {
    *p++ = static_cast<std::uint8_t>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<std::uint8_t>(v);
  return p;
}

inline std::size_t key_len(std::uint32_t number) { return varint_len(std::uint64_t{number} << 3); }

inline std::uint8_t* put_key(std::uint32_t number, WireType wt, std::uint8_t* p) {
  return put_varint((std::uint64_t{number} << 3) | wt, p);
}

inline std::uint64_t zigzag32(std::int32_t v) {
  return static_cast<std::uint32_t>((static_cast<std::uint32_t>(v) << 1) ^ static_cast<std::uint32_t>(v >> 31));
}
inline std::uint64_t zigzag64(std::int64_t v) {
  return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}

}  // namespace tessarin::proto::wire
