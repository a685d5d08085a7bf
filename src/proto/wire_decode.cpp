// Strict wire form reader. It reads from one contiguous buffer; a nested
// message is bounded by its length prefix the same way at every level, and
// every length is checked against the input before anything is allocated.
//
// Memory: every heap block the decode creates (vector buffers, string and
// bytes contents, map nodes, boxes) is charged at its real size before it is
// made, and a vector's old buffer is given back once growth has freed it, so
// the charge is what the decode holds and its peak stays within the budget.
// A vector grows to the number of elements in the run of them ahead (counted
// before the first is read), not by doubling past it.
#include <algorithm>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "proto/codec.h"
#include "base/utf8.h"
#include "proto/wire_format.h"

namespace tessarin::proto {
namespace {

using namespace wire;

// What a heap block of `n` bytes takes: the allocator's header, rounded up
// to its 16-byte granule; a large block may be mapped whole pages.
constexpr std::size_t block_cost(std::size_t n) {
  if (n == 0) return 0;
  if (n < 64 * 1024) return (n + 31) & ~std::size_t{15};
  return (n + 32 + 4095) & ~std::size_t{4095};
}

// An input longer than this gets no more memory than one of this length: a
// peer's RPC frame may decompress to 16 MiB, and at 32 bytes per input byte
// one frame could otherwise hold half a gigabyte before it is refused.
constexpr std::size_t kBudgetedInputLimit = 4 << 20;

// Kept out of the elements' budget for the error report itself: its text and
// one stack entry per level left.
constexpr std::size_t kErrorReserve = 8 * 1024;
static_assert(kErrorReserve < kDecodeMemoryAllowance);

struct Dec {
  const std::uint8_t* p;
  const std::uint8_t* end;
  WireDecodeError* err;
  std::size_t budget;  // bytes of memory the decode may still create

  bool fail(std::string description) {
    *err = WireDecodeError(std::move(description));
    return false;
  }
  // Charges a block of `bytes` (before it is made).
  bool charge(std::size_t bytes) {
    const std::size_t cost = block_cost(bytes);
    if (cost > budget) return fail("allocation limit reached");
    budget -= cost;
    return true;
  }
  // A charged block has been freed.
  void refund(std::size_t bytes) { budget += block_cost(bytes); }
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

// Contents of `n` bytes assigned to a string of capacity `cap` (the inline
// buffer counts): the library grows a string to at least twice its capacity.
bool charge_string(Dec& d, std::size_t cap, std::size_t n) {
  return n <= cap || d.charge(std::max(n, 2 * cap) + 1);
}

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
      auto& s = at<std::string>(p);
      if (!charge_string(d, s.capacity(), n)) return false;
      s.assign(reinterpret_cast<const char*>(d.p), n);
      d.p += n;
      return true;
    }
    case Kind::Bytes: {
      std::size_t n;
      if (!read_len(d, n)) return false;
      auto& b = at<Bytes>(p);
      if (n > b.capacity() && !d.charge(n)) return false;
      b.assign(d.p, d.p + n);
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

std::size_t buffer_bytes(const VecOps& ops, std::size_t elements) {
  if (ops.push_bool) return (elements + 63) / 64 * 8;  // whole 64-bit words
  return elements * ops.elem_size;
}

// Room for `more` elements beyond the `size` there are, in a buffer of `cap`.
// The new buffer is charged before it is made; the old one is freed by the
// move and given back.
bool make_room(Dec& d, const VecOps& ops, void* vec, std::size_t size, std::size_t cap, std::size_t more) {
  if (more <= cap - size) return true;
  // Growing a vector that had elements before this run at least doubles it,
  // so runs of one element each still cost amortised constant time.
  const std::size_t want = std::max(size + more, size ? 2 * cap : 0);
  if (want > SIZE_MAX / 64 / std::max<std::size_t>(ops.elem_size, 1)) return d.fail("allocation limit reached");
  if (!d.charge(buffer_bytes(ops, want))) return false;
  ops.reserve(vec, want);
  d.refund(buffer_bytes(ops, cap));
  return true;
}

// Elements of a packed run of `n` bytes: one per varint end, or per fixed size.
std::size_t packed_count(Kind k, const std::uint8_t* p, std::size_t n) {
  switch (wire_type_of(k)) {
    case kThirtyTwoBit: return (n + 3) / 4;
    case kSixtyFourBit: return (n + 7) / 8;
    default: break;
  }
  std::size_t ends = 0;
  for (std::size_t i = 0; i < n; ++i) ends += p[i] < 0x80;
  return ends + (n && p[n - 1] >= 0x80);
}

// Elements in the run of consecutive occurrences of field `tag` (wire type
// `wt`) that starts with the current one, whose key has been read. Encoders
// write a repeated field's elements in one run, so this is mostly all of
// them; a later run grows the vector by doubling. A malformed stretch ends
// the count early; the decode itself reports it.
std::size_t count_run(const Dec& d, std::uint32_t tag, unsigned wt, const std::uint8_t* limit) {
  WireDecodeError scratch;
  Dec s{d.p, limit, &scratch, 0};
  std::size_t n = 1;
  while (skip_field(s, wt, tag, kRecursionLimit) && s.p < limit) {
    std::uint32_t t;
    unsigned w;
    if (!read_key(s, t, w) || t != tag || w != wt) break;
    ++n;
  }
  return n;
}

bool read_element(const FieldInfo& f, void* vec, const VecOps& ops, Dec& d, int depth) {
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
  if (!d.charge(ops.entry_size)) return false;  // a node, or a replaced value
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

// `tag` and `limit` are the field's number and the end of the enclosing message.
bool merge_member(const FieldInfo& f, void* p, std::uint32_t tag, unsigned wt, Dec& d, const std::uint8_t* limit,
                  int depth) {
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
        const std::uint8_t* end = d.p + n;
        if (!make_room(d, ops, p, ops.size(p), ops.capacity(p), packed_count(f.kind, d.p, n))) return false;
        while (d.p < end)
          if (!read_element(f, p, ops, d, depth)) return false;
        if (d.p != end) return d.fail("delimited length exceeded");
        return true;
      }
      if (!check_wt(d, wt, expected)) return false;
      const std::size_t size = ops.size(p), cap = ops.capacity(p);
      if (size == cap && !make_room(d, ops, p, size, cap, count_run(d, tag, wt, limit))) return false;
      return read_element(f, p, ops, d, depth);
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
    bool ok = ni->alt ? merge_alt(m, ni->alt, p, wt, d, depth) : merge_member(m, p, tag, wt, d, limit, depth);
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
  Dec d{in.data(), in.data() + in.size(), &err,
        decode_memory_budget(std::min(in.size(), kBudgetedInputLimit)) - kErrorReserve};
  if (!merge_fields(info, msg, d, d.end, kRecursionLimit)) return std::unexpected(std::move(err));
  return {};
}

}  // namespace tessarin::proto
