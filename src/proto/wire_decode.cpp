// Strict wire form reader. It reads from one contiguous buffer; a nested
// message is bounded by its length prefix the same way at every level, and
// every length is checked against the input before anything is allocated,
// and every created element is charged against the decode's memory budget.
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "proto/codec.h"
#include "base/utf8.h"
#include "proto/wire_format.h"

namespace tessarin::proto {
namespace {

using namespace wire;

struct Dec {
  const std::uint8_t* p;
  const std::uint8_t* end;
  WireDecodeError* err;
  std::size_t budget;  // bytes of memory the decode may still create

  bool fail(std::string description) {
    *err = WireDecodeError(std::move(description));
    return false;
  }
  bool charge(std::size_t bytes) {
    if (bytes > budget) return fail("allocation limit reached");
    budget -= bytes;
    return true;
  }
  std::size_t remaining() const { return static_cast<std::size_t>(end - p); }
};

bool read_varint(Dec& d, std::uint64_t& v) {
  std::uint64_t r = 0;
  for (int i = 0; i < 10; ++i) {
    if (d.p == d.end) return d.fail("invalid varint");
    std::uint8_t b = *d.p++;
    r |= std::uint64_t(b & 0x7F) << (7 * i);
    if (b < 0x80) {
      if (i == 9 && b > 1) return d.fail("invalid varint");
      v = r;
      return true;
    }
  }
  return d.fail("invalid varint");
}

bool read_key(Dec& d, std::uint32_t& tag, unsigned& wt) {
  std::uint64_t key;
  if (!read_varint(d, key)) return false;
  if (key > 0xFFFFFFFFull) return d.fail(fmt::format("invalid key value: {}", key));
  wt = static_cast<unsigned>(key & 7);
  if (wt > 5) return d.fail(fmt::format("invalid wire type value: {}", wt));
  tag = static_cast<std::uint32_t>(key >> 3);
  if (tag == 0) return d.fail("invalid tag value: 0");
  return true;
}

bool check_wt(Dec& d, unsigned actual, unsigned expected) {
  if (actual == expected) return true;
  return d.fail(fmt::format("invalid wire type: {} (expected {})", wire_type_name(actual),
                            wire_type_name(expected)));
}

bool read_len(Dec& d, std::size_t& n) {
  std::uint64_t len;
  if (!read_varint(d, len)) return false;
  if (len > d.remaining()) return d.fail("buffer underflow");
  n = static_cast<std::size_t>(len);
  return true;
}

bool skip_field(Dec& d, unsigned wt, std::uint32_t tag, int depth) {
  if (depth <= 0) return d.fail("recursion limit reached");
  std::uint64_t len = 0;
  switch (wt) {
    case kVarint: {
      std::uint64_t v;
      if (!read_varint(d, v)) return false;
      break;
    }
    case kSixtyFourBit: len = 8; break;
    case kThirtyTwoBit: len = 4; break;
    case kLengthDelimited:
      if (!read_varint(d, len)) return false;
      break;
    case kStartGroup:
      for (;;) {
        std::uint32_t itag;
        unsigned iwt;
        if (!read_key(d, itag, iwt)) return false;
        if (iwt == kEndGroup) {
          if (itag != tag) return d.fail("unexpected end group tag");
          break;
        }
        if (!skip_field(d, iwt, itag, depth - 1)) return false;
      }
      break;
    default: return d.fail("unexpected end group tag");
  }
  if (len > d.remaining()) return d.fail("buffer underflow");
  d.p += len;
  return true;
}

bool merge_fields(const MessageInfo& info, void* msg, Dec& d, const std::uint8_t* limit, int depth);

bool merge_nested(const MessageInfo& info, void* msg, Dec& d, int depth) {
  if (depth <= 0) return d.fail("recursion limit reached");
  std::size_t n;
  if (!read_len(d, n)) return false;
  const std::uint8_t* limit = d.p + n;
  if (!merge_fields(info, msg, d, limit, depth - 1)) return false;
  if (d.p != limit) return d.fail("delimited length exceeded");
  return true;
}

template <class T>
T& at(void* p) { return *static_cast<T*>(p); }

// Reads one value whose wire type has been checked.
bool read_value(Kind k, const MessageInfo* mi, void* p, Dec& d, int depth) {
  switch (k) {
    case Kind::Fixed32: case Kind::SFixed32: case Kind::Float:
      if (d.remaining() < 4) return d.fail("buffer underflow");
      std::memcpy(p, d.p, 4);
      d.p += 4;
      return true;
    case Kind::Fixed64: case Kind::SFixed64: case Kind::Double:
      if (d.remaining() < 8) return d.fail("buffer underflow");
      std::memcpy(p, d.p, 8);
      d.p += 8;
      return true;
    case Kind::String: {
      std::size_t n;
      if (!read_len(d, n)) return false;
      if (!valid_utf8(d.p, n)) return d.fail("invalid string value: data is not UTF-8 encoded");
      if (!d.charge(n)) return false;
      at<std::string>(p).assign(reinterpret_cast<const char*>(d.p), n);
      d.p += n;
      return true;
    }
    case Kind::Bytes: {
      std::size_t n;
      if (!read_len(d, n) || !d.charge(n)) return false;
      at<Bytes>(p).assign(d.p, d.p + n);
      d.p += n;
      return true;
    }
    case Kind::Message: return merge_nested(*mi, p, d, depth);
    default: break;
  }
  std::uint64_t v;
  if (!read_varint(d, v)) return false;
  switch (k) {
    case Kind::Int32: case Kind::Enum: at<std::int32_t>(p) = static_cast<std::int32_t>(v); break;
    case Kind::Int64: at<std::int64_t>(p) = static_cast<std::int64_t>(v); break;
    case Kind::UInt32: at<std::uint32_t>(p) = static_cast<std::uint32_t>(v); break;
    case Kind::UInt64: at<std::uint64_t>(p) = v; break;
    case Kind::SInt32: {
      auto u = static_cast<std::uint32_t>(v);
      at<std::int32_t>(p) = static_cast<std::int32_t>((u >> 1) ^ (0u - (u & 1)));
      break;
    }
    case Kind::SInt64: at<std::int64_t>(p) = static_cast<std::int64_t>((v >> 1) ^ (0ull - (v & 1))); break;
    case Kind::Bool: at<bool>(p) = v != 0; break;
    default: break;
  }
  return true;
}

bool read_element(const FieldInfo& f, void* vec, const VecOps& ops, Dec& d, int depth) {
  if (!d.charge(ops.elem_size)) return false;
  if (ops.push_bool) {
    bool b = false;
    if (!read_value(Kind::Bool, nullptr, &b, d, depth)) return false;
    ops.push_bool(vec, b);
    return true;
  }
  return read_value(f.kind, f.message, ops.push(vec), d, depth);
}

struct EntryCtx {
  const FieldInfo* f;
  Dec* d;
  int depth;
};

bool merge_map_entry(const FieldInfo& f, void* map, Dec& d, int depth) {
  if (depth <= 0) return d.fail("recursion limit reached");
  const auto& ops = *static_cast<const MapOps*>(f.ops);
  if (!d.charge(ops.entry_size)) return false;
  EntryCtx ctx{&f, &d, depth - 1};
  return ops.insert_with(
      map,
      +[](void* c, void* key, void* val) -> bool {
        auto& ctx = *static_cast<EntryCtx*>(c);
        Dec& d = *ctx.d;
        const FieldInfo& f = *ctx.f;
        std::size_t n;
        if (!read_len(d, n)) return false;
        const std::uint8_t* limit = d.p + n;
        while (d.p < limit) {
          std::uint32_t tag;
          unsigned wt;
          if (!read_key(d, tag, wt)) return false;
          if (tag == 1) {
            if (!check_wt(d, wt, wire_type_of(f.key_kind)) || !read_value(f.key_kind, nullptr, key, d, ctx.depth))
              return false;
          } else if (tag == 2) {
            if (!check_wt(d, wt, wire_type_of(f.kind)) || !read_value(f.kind, f.message, val, d, ctx.depth))
              return false;
          } else if (!skip_field(d, wt, tag, ctx.depth)) {
            return false;
          }
        }
        if (d.p != limit) return d.fail("delimited length exceeded");
        return true;
      },
      &ctx);
}

bool merge_member(const FieldInfo& f, void* p, unsigned wt, Dec& d, int depth) {
  const WireType expected = wire_type_of(f.kind);
  switch (f.label) {
    case Label::Implicit:
      return check_wt(d, wt, expected) && read_value(f.kind, f.message, p, d, depth);
    case Label::Optional: {
      if (!check_wt(d, wt, expected)) return false;
      const auto& ops = *static_cast<const OptOps*>(f.ops);
      if (ops.heap_size && !ops.has(p) && !d.charge(ops.heap_size)) return false;
      void* v = ops.make(p);
      return read_value(f.kind, f.message, v, d, depth);
    }
    case Label::Repeated: {
      const auto& ops = *static_cast<const VecOps*>(f.ops);
      if (is_numeric(f.kind) && wt == kLengthDelimited) {
        std::size_t n;
        if (!read_len(d, n)) return false;
        const std::uint8_t* limit = d.p + n;
        while (d.p < limit)
          if (!read_element(f, p, ops, d, depth)) return false;
        if (d.p != limit) return d.fail("delimited length exceeded");
        return true;
      }
      return check_wt(d, wt, expected) && read_element(f, p, ops, d, depth);
    }
    case Label::Map: return check_wt(d, wt, kLengthDelimited) && merge_map_entry(f, p, d, depth);
    default: return false;
  }
}

struct AltCtx {
  const FieldInfo* alt;
  Dec* d;
  int depth;
};

bool merge_alt(const FieldInfo& oneof, std::uint16_t alt_index, void* var, unsigned wt, Dec& d, int depth) {
  const FieldInfo& alt = oneof.alts[alt_index - 1];
  if (!check_wt(d, wt, wire_type_of(alt.kind))) return false;
  const auto& ops = *static_cast<const VariantOps*>(oneof.ops);
  if (ops.index(var) == alt_index) return read_value(alt.kind, alt.message, ops.get_mut(var), d, depth);
  AltCtx ctx{&alt, &d, depth};
  return ops.replace_with(
      var, alt_index,
      +[](void* c, void* value) -> bool {
        auto& ctx = *static_cast<AltCtx*>(c);
        return read_value(ctx.alt->kind, ctx.alt->message, value, *ctx.d, ctx.depth);
      },
      &ctx);
}

bool merge_fields(const MessageInfo& info, void* msg, Dec& d, const std::uint8_t* limit, int depth) {
  while (d.p < limit) {
    std::uint32_t tag;
    unsigned wt;
    if (!read_key(d, tag, wt)) return false;
    const NumberIndex* ni = info.find_number(tag);
    if (!ni) {
      if (!skip_field(d, wt, tag, depth)) return false;
      continue;
    }
    const FieldInfo& m = info.members[ni->member];
    void* p = m.access(msg);
    bool ok = ni->alt ? merge_alt(m, ni->alt, p, wt, d, depth) : merge_member(m, p, wt, d, depth);
    if (!ok) {
      d.err->push(info.code_name, m.name);
      return false;
    }
  }
  return true;
}

}  // namespace

std::expected<void, WireDecodeError> merge(const MessageInfo& info, void* msg,
                                           std::span<const std::uint8_t> in) {
  WireDecodeError err;
  const std::size_t budget =
      in.size() > (SIZE_MAX - kDecodeMemoryAllowance) / kDecodeMemoryPerInputByte
          ? SIZE_MAX
          : in.size() * kDecodeMemoryPerInputByte + kDecodeMemoryAllowance;
  Dec d{in.data(), in.data() + in.size(), &err, budget};
  if (!merge_fields(info, msg, d, d.end, kRecursionLimit)) return std::unexpected(std::move(err));
  return {};
}

}  // namespace tessarin::proto
