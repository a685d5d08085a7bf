// Wire form writer: ascending field numbers (a oneof at its lowest member
// number), implicit fields only when not default, repeated numbers packed, map
// entries without default keys and values.
#include <cstring>
#include <string>

#include "proto/codec.h"
#include "proto/wire_format.h"

namespace tessarin::proto {
namespace {

using namespace wire;

template <class T>
const T& as(const void* p) { return *static_cast<const T*>(p); }

bool is_default(Kind k, const MessageInfo* mi, const void* p) {
  switch (k) {
    case Kind::Int32: case Kind::SInt32: case Kind::SFixed32: case Kind::Enum: return as<std::int32_t>(p) == 0;
    case Kind::Int64: case Kind::SInt64: case Kind::SFixed64: return as<std::int64_t>(p) == 0;
    case Kind::UInt32: case Kind::Fixed32: return as<std::uint32_t>(p) == 0;
    case Kind::UInt64: case Kind::Fixed64: return as<std::uint64_t>(p) == 0;
    case Kind::Float: return as<float>(p) == 0.0f;
    case Kind::Double: return as<double>(p) == 0.0;
    case Kind::Bool: return !as<bool>(p);
    case Kind::String: return as<std::string>(p).empty();
    case Kind::Bytes: return as<Bytes>(p).empty();
    case Kind::Message: return encoded_len(*mi, p) == 0;
  }
  return false;
}

std::uint64_t varint_of(Kind k, const void* p) {
  switch (k) {
    case Kind::Int32: case Kind::Enum:
      return static_cast<std::uint64_t>(static_cast<std::int64_t>(as<std::int32_t>(p)));
    case Kind::Int64: return static_cast<std::uint64_t>(as<std::int64_t>(p));
    case Kind::UInt32: return as<std::uint32_t>(p);
    case Kind::UInt64: return as<std::uint64_t>(p);
    case Kind::SInt32: return zigzag32(as<std::int32_t>(p));
    case Kind::SInt64: return zigzag64(as<std::int64_t>(p));
    case Kind::Bool: return as<bool>(p) ? 1 : 0;
    default: return 0;
  }
}

std::size_t value_len(Kind k, const MessageInfo* mi, const void* p) {
  switch (k) {
    case Kind::Fixed32: case Kind::SFixed32: case Kind::Float: return 4;
    case Kind::Fixed64: case Kind::SFixed64: case Kind::Double: return 8;
    case Kind::String: { auto n = as<std::string>(p).size(); return varint_len(n) + n; }
    case Kind::Bytes: { auto n = as<Bytes>(p).size(); return varint_len(n) + n; }
    case Kind::Message: { auto n = encoded_len(*mi, p); return varint_len(n) + n; }
    default: return varint_len(varint_of(k, p));
  }
}

std::uint8_t* put_value(Kind k, const MessageInfo* mi, const void* p, std::uint8_t* out) {
  switch (k) {
    case Kind::Fixed32: case Kind::SFixed32: case Kind::Float:
      std::memcpy(out, p, 4);  // little-endian host
      return out + 4;
    case Kind::Fixed64: case Kind::SFixed64: case Kind::Double:
      std::memcpy(out, p, 8);
      return out + 8;
    case Kind::String: {
      const auto& s = as<std::string>(p);
      out = put_varint(s.size(), out);
      if (!s.empty()) std::memcpy(out, s.data(), s.size());
      return out + s.size();
    }
    case Kind::Bytes: {
      const auto& b = as<Bytes>(p);
      out = put_varint(b.size(), out);
      if (!b.empty()) std::memcpy(out, b.data(), b.size());
      return out + b.size();
    }
    case Kind::Message:
      out = put_varint(encoded_len(*mi, p), out);
      return encode_raw(*mi, p, out);
    default: return put_varint(varint_of(k, p), out);
  }
}

struct Entry {
  const FieldInfo* f;
  std::size_t total = 0;
  std::uint8_t* out = nullptr;
};

std::size_t entry_body_len(const FieldInfo& f, const void* k, const void* v) {
  std::size_t n = 0;
  if (!is_default(f.key_kind, nullptr, k)) n += 1 + value_len(f.key_kind, nullptr, k);
  if (!is_default(f.kind, f.message, v)) n += 1 + value_len(f.kind, f.message, v);
  return n;
}

std::size_t packed_body_len(const FieldInfo& f, const void* vec, const VecOps& ops) {
  std::size_t n = ops.size(vec), body = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (ops.get_bool) body += 1;
    else body += value_len(f.kind, nullptr, ops.at(vec, i));
  }
  return body;
}

std::size_t member_len(const FieldInfo& f, const void* msg) {
  const void* p = f.access(const_cast<void*>(msg));
  switch (f.label) {
    case Label::Implicit:
      return is_default(f.kind, f.message, p) ? 0 : key_len(f.number) + value_len(f.kind, f.message, p);
    case Label::Optional: {
      const auto& ops = *static_cast<const OptOps*>(f.ops);
      return ops.has(p) ? key_len(f.number) + value_len(f.kind, f.message, ops.get(p)) : 0;
    }
    case Label::Repeated: {
      const auto& ops = *static_cast<const VecOps*>(f.ops);
      std::size_t n = ops.size(p);
      if (n == 0) return 0;
      if (is_numeric(f.kind) && f.packed) {
        std::size_t body = packed_body_len(f, p, ops);
        return key_len(f.number) + varint_len(body) + body;
      }
      std::size_t total = key_len(f.number) * n;
      for (std::size_t i = 0; i < n; ++i) {
        if (ops.get_bool) total += 1;
        else total += value_len(f.kind, f.message, ops.at(p, i));
      }
      return total;
    }
    case Label::Map: {
      Entry e{&f};
      static_cast<const MapOps*>(f.ops)->for_each(
          p,
          +[](void* ctx, const void* k, const void* v) {
            auto& e = *static_cast<Entry*>(ctx);
            std::size_t body = entry_body_len(*e.f, k, v);
            e.total += key_len(e.f->number) + varint_len(body) + body;
          },
          &e);
      return e.total;
    }
    case Label::Oneof: {
      const auto& ops = *static_cast<const VariantOps*>(f.ops);
      std::size_t idx = ops.index(p);
      if (idx == 0) return 0;
      const FieldInfo& alt = f.alts[idx - 1];
      return key_len(alt.number) + value_len(alt.kind, alt.message, ops.get(p));
    }
    case Label::OneofAlt: break;
  }
  return 0;
}

std::uint8_t* put_member(const FieldInfo& f, const void* msg, std::uint8_t* out) {
  const void* p = f.access(const_cast<void*>(msg));
  const WireType wt = wire_type_of(f.kind);
  switch (f.label) {
    case Label::Implicit:
      if (is_default(f.kind, f.message, p)) return out;
      return put_value(f.kind, f.message, p, put_key(f.number, wt, out));
    case Label::Optional: {
      const auto& ops = *static_cast<const OptOps*>(f.ops);
      if (!ops.has(p)) return out;
      return put_value(f.kind, f.message, ops.get(p), put_key(f.number, wt, out));
    }
    case Label::Repeated: {
      const auto& ops = *static_cast<const VecOps*>(f.ops);
      std::size_t n = ops.size(p);
      if (n == 0) return out;
      if (is_numeric(f.kind) && f.packed) {
        out = put_key(f.number, kLengthDelimited, out);
        out = put_varint(packed_body_len(f, p, ops), out);
        for (std::size_t i = 0; i < n; ++i) {
          if (ops.get_bool) *out++ = ops.get_bool(p, i) ? 1 : 0;
          else out = put_value(f.kind, nullptr, ops.at(p, i), out);
        }
        return out;
      }
      for (std::size_t i = 0; i < n; ++i) {
        out = put_key(f.number, wt, out);
        if (ops.get_bool) *out++ = ops.get_bool(p, i) ? 1 : 0;
        else out = put_value(f.kind, f.message, ops.at(p, i), out);
      }
      return out;
    }
    case Label::Map: {
      Entry e{&f, 0, out};
      static_cast<const MapOps*>(f.ops)->for_each(
          p,
          +[](void* ctx, const void* k, const void* v) {
            auto& e = *static_cast<Entry*>(ctx);
            const FieldInfo& f = *e.f;
            std::uint8_t* o = put_key(f.number, kLengthDelimited, e.out);
            o = put_varint(entry_body_len(f, k, v), o);
            if (!is_default(f.key_kind, nullptr, k))
              o = put_value(f.key_kind, nullptr, k, put_key(1, wire_type_of(f.key_kind), o));
            if (!is_default(f.kind, f.message, v))
              o = put_value(f.kind, f.message, v, put_key(2, wire_type_of(f.kind), o));
            e.out = o;
          },
          &e);
      return e.out;
    }
    case Label::Oneof: {
      const auto& ops = *static_cast<const VariantOps*>(f.ops);
      std::size_t idx = ops.index(p);
      if (idx == 0) return out;
      const FieldInfo& alt = f.alts[idx - 1];
      return put_value(alt.kind, alt.message, ops.get(p), put_key(alt.number, wire_type_of(alt.kind), out));
    }
    case Label::OneofAlt: break;
  }
  return out;
}

}  // namespace

std::size_t encoded_len(const MessageInfo& info, const void* msg) {
  std::size_t n = 0;
  for (std::uint16_t i = 0; i < info.member_count; ++i) n += member_len(info.members[i], msg);
  return n;
}

std::uint8_t* encode_raw(const MessageInfo& info, const void* msg, std::uint8_t* out) {
  for (std::uint16_t i = 0; i < info.member_count; ++i)
    out = put_member(info.members[info.wire_order[i]], msg, out);
  return out;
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
