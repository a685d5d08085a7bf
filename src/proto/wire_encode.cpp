// Wire form writer: ascending field numbers (a oneof at its lowest member
// number), implicit fields only when not default, repeated numbers packed, map
// entries without default keys and values.
#include <cstring>
#include <string>

#include "proto/codec.h"
#include "proto/field_visit.h"
#include "proto/wire_format.h"

namespace tessarin::proto {
namespace {

using namespace wire;

bool is_default(const FieldValue& v) {
  return v.visit([](const auto& x) -> bool {
    using T = std::decay_t<decltype(x)>;
    if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Bytes>) return x.empty();
    else if constexpr (std::is_same_v<T, MessageRef>) return encoded_len(x.info, x.msg) == 0;
    else return x == T{};
  });
}

std::uint64_t varint_of(const FieldValue& v) {
  switch (v.kind) {
    case Kind::Int32: case Kind::Enum:
      return static_cast<std::uint64_t>(static_cast<std::int64_t>(v.as<std::int32_t>()));
    case Kind::Int64: return static_cast<std::uint64_t>(v.as<std::int64_t>());
    case Kind::UInt32: return v.as<std::uint32_t>();
    case Kind::UInt64: return v.as<std::uint64_t>();
    case Kind::SInt32: return zigzag32(v.as<std::int32_t>());
    case Kind::SInt64: return zigzag64(v.as<std::int64_t>());
    case Kind::Bool: return v.as<bool>() ? 1 : 0;
    default: return 0;
  }
}

std::size_t value_len(const FieldValue& v) {
  switch (v.kind) {
    case Kind::Fixed32: case Kind::SFixed32: case Kind::Float: return 4;
    case Kind::Fixed64: case Kind::SFixed64: case Kind::Double: return 8;
    case Kind::String: { auto n = v.as<std::string>().size(); return varint_len(n) + n; }
    case Kind::Bytes: { auto n = v.as<Bytes>().size(); return varint_len(n) + n; }
    case Kind::Message: { auto n = encoded_len(*v.field->message, v.p); return varint_len(n) + n; }
    default: return varint_len(varint_of(v));
  }
}

std::uint8_t* put_value(const FieldValue& v, std::uint8_t* out) {
  switch (v.kind) {
    case Kind::Fixed32: case Kind::SFixed32: case Kind::Float:
      std::memcpy(out, v.p, 4);  // little-endian host
      return out + 4;
    case Kind::Fixed64: case Kind::SFixed64: case Kind::Double:
      std::memcpy(out, v.p, 8);
      return out + 8;
    case Kind::String: {
      const auto& s = v.as<std::string>();
      out = put_varint(s.size(), out);
      if (!s.empty()) std::memcpy(out, s.data(), s.size());
      return out + s.size();
    }
    case Kind::Bytes: {
      const auto& b = v.as<Bytes>();
      out = put_varint(b.size(), out);
      if (!b.empty()) std::memcpy(out, b.data(), b.size());
      return out + b.size();
    }
    case Kind::Message:
      out = put_varint(encoded_len(*v.field->message, v.p), out);
      return encode_raw(*v.field->message, v.p, out);
    default: return put_varint(varint_of(v), out);
  }
}

// A map entry is a small message: key as field 1, value as field 2, each left
// out at its default.
std::size_t entry_body_len(const FieldValue& k, const FieldValue& v) {
  std::size_t n = 0;
  if (!is_default(k)) n += 1 + value_len(k);
  if (!is_default(v)) n += 1 + value_len(v);
  return n;
}

bool packs(const FieldInfo& f) { return is_numeric(f.kind) && f.packed; }

std::size_t packed_body_len(const Elements& list) {
  std::size_t body = 0;
  list.for_each([&](std::size_t, const FieldValue& v) { body += value_len(v); });
  return body;
}

// Bytes a member takes on the wire.
struct MemberLen {
  std::size_t n = 0;

  void present(const FieldValue* v) {
    if (v) n += key_len(v->field->number) + value_len(*v);
  }
  void single(const FieldInfo& f, const FieldValue& v) {
    if (!is_default(v)) n += key_len(f.number) + value_len(v);
  }
  void optional(const FieldInfo&, const FieldValue* v) { present(v); }
  void oneof(const FieldInfo&, const FieldValue* v) { present(v); }
  void repeated(const FieldInfo& f, const Elements& list) {
    const std::size_t count = list.size();
    if (count == 0) return;
    if (packs(f)) {
      std::size_t body = packed_body_len(list);
      n += key_len(f.number) + varint_len(body) + body;
      return;
    }
    n += key_len(f.number) * count;
    list.for_each([&](std::size_t, const FieldValue& v) { n += value_len(v); });
  }
  void map(const FieldInfo& f, const Entries& map) {
    map.for_each([&](std::size_t, const FieldValue& k, const FieldValue& v) {
      std::size_t body = entry_body_len(k, v);
      n += key_len(f.number) + varint_len(body) + body;
    });
  }
};

// Writes a member; exactly MemberLen's count of bytes.
struct MemberPut {
  std::uint8_t* out;

  void field(std::uint32_t number, const FieldValue& v) {
    out = put_value(v, put_key(number, wire_type_of(v.kind), out));
  }
  void present(const FieldValue* v) {
    if (v) field(v->field->number, *v);
  }
  void single(const FieldInfo& f, const FieldValue& v) {
    if (!is_default(v)) field(f.number, v);
  }
  void optional(const FieldInfo&, const FieldValue* v) { present(v); }
  void oneof(const FieldInfo&, const FieldValue* v) { present(v); }
  void repeated(const FieldInfo& f, const Elements& list) {
    if (list.size() == 0) return;
    if (packs(f)) {
      out = put_key(f.number, kLengthDelimited, out);
      out = put_varint(packed_body_len(list), out);
      list.for_each([&](std::size_t, const FieldValue& v) { out = put_value(v, out); });
      return;
    }
    list.for_each([&](std::size_t, const FieldValue& v) { field(f.number, v); });
  }
  void map(const FieldInfo& f, const Entries& map) {
    map.for_each([&](std::size_t, const FieldValue& k, const FieldValue& v) {
      out = put_key(f.number, kLengthDelimited, out);
      out = put_varint(entry_body_len(k, v), out);
      if (!is_default(k)) field(1, k);
      if (!is_default(v)) field(2, v);
    });
  }
};

}  // namespace

std::size_t encoded_len(const MessageInfo& info, const void* msg) {
  MemberLen len;
  for (std::uint16_t i = 0; i < info.member_count; ++i) visit_member(info.members[i], msg, len);
  return len.n;
}

std::uint8_t* encode_raw(const MessageInfo& info, const void* msg, std::uint8_t* out) {
  MemberPut put{out};
  for (std::uint16_t i = 0; i < info.member_count; ++i) visit_member(info.members[info.wire_order[i]], msg, put);
  return put.out;
}

void encode_append(const MessageInfo& info, const void* msg, std::vector<std::uint8_t>& out) {
  std::size_t n = encoded_len(info, msg);
  std::size_t at = out.size();
  out.resize(at + n);
  encode_raw(info, msg, out.data() + at);
}

std::expected<std::size_t, WireEncodeError> encode_into(const MessageInfo& info, const void* msg,
                                                        std::span<std::uint8_t> out) {
  std::size_t n = encoded_len(info, msg);
  if (n > out.size()) return std::unexpected(WireEncodeError{n, out.size()});
  encode_raw(info, msg, out.data());
  return n;
}

}  // namespace tessarin::proto
