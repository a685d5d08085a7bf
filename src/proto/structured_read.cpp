// Structured form reader. Keys match field names exactly (or a member's index);
// unknown keys are skipped; a key twice fails; missing plain fields fail while
// missing message, optional and oneof members stay absent. Texts follow the
// serde wording that peers and management clients already see.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/stable_sort.h"
#include "proto/codec.h"
#include "proto/registry.h"
#include "proto/structured_value.h"
#include "proto/text_util.h"

namespace tessarin::proto {
namespace {

using T = SValue::Type;

template <class X>
X& at(void* p) { return *static_cast<X*>(p); }

struct Reader {
  std::string err;
  StructuredReadOptions opts;

  bool fail(std::string m) {
    err = std::move(m);
    return false;
  }
  bool invalid_type(const SValue& v, std::string_view expected) {
    return fail(fmt::format("invalid type: {}, expected {}", describe(v), expected));
  }
  bool invalid_value(const SValue& v, std::string_view expected) {
    return fail(fmt::format("invalid value: {}, expected {}", describe(v), expected));
  }

  bool read_message(const MessageInfo& info, const SValue& v, void* msg);
  bool read_fields_from_map(const MessageInfo& info, const SValue& v, void* msg, bool skip_type_key);
  bool read_member(const FieldInfo& f, const SValue& v, void* p);
  bool read_scalar(Kind k, const FieldInfo& f, const MessageInfo* mi, const SValue& v, void* p);
  bool read_oneof(const FieldInfo& f, const SValue& v, void* var);
  bool read_any(const MessageInfo& info, const SValue& v, void* msg);

  template <class I>
  bool read_int(const SValue& v, void* p, std::string_view what) {
    if (v.type == T::Unsigned) {
      if (v.u > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) return invalid_value(v, what);
      at<I>(p) = static_cast<I>(v.u);
      return true;
    }
    if (v.type == T::Negative) {
      if constexpr (std::is_unsigned_v<I>) {
        return invalid_value(v, what);
      } else {
        if (v.i < static_cast<std::int64_t>(std::numeric_limits<I>::min())) return invalid_value(v, what);
        at<I>(p) = static_cast<I>(v.i);
        return true;
      }
    }
    return invalid_type(v, what);
  }
};

std::string struct_text(const MessageInfo& info) { return fmt::format("struct {}", info.code_name); }

std::string struct_len_text(const MessageInfo& info) {
  return fmt::format("struct {} with {} element{}", info.code_name, info.member_count,
                     info.member_count == 1 ? "" : "s");
}

std::optional<std::uint64_t> as_index(std::string_view key) {
  if (key.empty() || key.size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  auto r = std::from_chars(key.data(), key.data() + key.size(), n);
  if (r.ec != std::errc() || r.ptr != key.data() + key.size()) return std::nullopt;
  return n;
}

bool may_be_absent(const FieldInfo& f) { return f.label == Label::Optional || f.label == Label::Oneof; }

bool Reader::read_message(const MessageInfo& info, const SValue& v, void* msg) {
  switch (info.well_known) {
    case WellKnown::Any: return read_any(info, v, msg);
    case WellKnown::Timestamp: {
      constexpr std::string_view what = "Timestamp in RFC3339 format";
      if (v.type != T::String) return invalid_type(v, what);
      std::int64_t s;
      std::int32_t n;
      if (!text::parse_timestamp(v.s, s, n)) return invalid_value(v, what);
      at<std::int64_t>(info.members[0].access(msg)) = s;
      at<std::int32_t>(info.members[1].access(msg)) = n;
      return true;
    }
    case WellKnown::None: break;
  }
  if (v.type == T::Object) return read_fields_from_map(info, v, msg, false);
  if (v.type != T::Array) return invalid_type(v, struct_text(info));
  const std::size_t n = v.items.size();
  if (info.member_count == 0) return true;
  for (std::uint16_t i = 0; i < info.member_count; ++i) {
    if (i >= n) {
      if (info.default_fill) return true;
      return fail(fmt::format("invalid length {}, expected {}", i, struct_len_text(info)));
    }
    const FieldInfo& f = info.members[i];
    if (!read_member(f, v.items[i], f.access(msg))) return false;
  }
  if (n > info.member_count) return fail(fmt::format("invalid length {}, expected fewer elements in array", n));
  return true;
}

// Entry positions in the order the reader visits them: as given, or for a JSON
// value ascending by key with only the last of equal keys.
std::vector<std::size_t> visit_order(const SValue& v, bool json_value) {
  std::vector<std::size_t> order(v.keys.size());
  for (std::size_t e = 0; e < order.size(); ++e) order[e] = e;
  if (!json_value) return order;
  tessarin::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return v.keys[a] < v.keys[b]; });
  std::vector<std::size_t> unique;
  unique.reserve(order.size());
  for (std::size_t e : order) {
    if (!unique.empty() && v.keys[unique.back()] == v.keys[e]) unique.back() = e;
    else unique.push_back(e);
  }
  return unique;
}

bool Reader::read_fields_from_map(const MessageInfo& info, const SValue& v, void* msg, bool skip_type_key) {
  std::vector<bool> seen(info.member_count, false);
  for (std::size_t e : visit_order(v, opts.json_value)) {
    const std::string& key = v.keys[e];
    const SValue& value = v.items[e];
    if (skip_type_key && key == "@type") continue;
    int idx = -1;
    for (std::uint16_t i = 0; i < info.member_count; ++i)
      if (info.members[i].name == key) { idx = i; break; }
    if (idx < 0 && !opts.json_value) {
      auto n = as_index(key);
      if (n && *n < info.member_count) idx = static_cast<int>(*n);
    }
    if (idx < 0) continue;
    const FieldInfo& f = info.members[idx];
    if (seen[idx]) return fail(fmt::format("duplicate field `{}`", f.name));
    seen[idx] = true;
    if (!read_member(f, value, f.access(msg))) return false;
  }
  if (info.default_fill) return true;
  for (std::uint16_t i = 0; i < info.member_count; ++i)
    if (!seen[i] && !may_be_absent(info.members[i]))
      return fail(fmt::format("missing field `{}`", info.members[i].name));
  return true;
}

struct MapFill {
  Reader* r;
  const FieldInfo* f;
  const std::string* key;
  const SValue* value;
};

bool parse_key(Reader& r, Kind k, const std::string& text, void* p) {
  if (k == Kind::String) {
    at<std::string>(p) = text;
    return true;
  }
  if (k == Kind::Bool) {
    if (text == "true" || text == "false") {
      at<bool>(p) = text == "true";
      return true;
    }
    SValue kv;
    kv.type = T::String;
    kv.s = text;
    return r.invalid_type(kv, "a boolean");
  }
  // A numeric key is one JSON number in quotes, then read by the key's type.
  constexpr std::string_view kNotNumber = "invalid value: expected key to be a number in quotes";
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (text.empty() || (text[0] != '-' && !digit(text[0])) || !digit(text.back()))
    return r.fail(std::string(kNotNumber));
  auto num = parse_structured(text);
  if (!num || (num->type != T::Unsigned && num->type != T::Negative && num->type != T::Float))
    return r.fail(std::string(kNotNumber));
  FieldInfo dummy{};
  return r.read_scalar(k, dummy, nullptr, *num, p);
}

bool Reader::read_member(const FieldInfo& f, const SValue& v, void* p) {
  switch (f.label) {
    case Label::Implicit: return read_scalar(f.kind, f, f.message, v, p);
    case Label::Optional: {
      const auto& ops = *static_cast<const OptOps*>(f.ops);
      if (v.type == T::Null) {
        ops.reset(p);
        return true;
      }
      return read_scalar(f.kind, f, f.message, v, ops.make(p));
    }
    case Label::Repeated: {
      if (v.type != T::Array) return invalid_type(v, "a sequence");
      const auto& ops = *static_cast<const VecOps*>(f.ops);
      for (const SValue& e : v.items) {
        if (ops.push_bool) {
          bool b = false;
          if (!read_scalar(Kind::Bool, f, nullptr, e, &b)) return false;
          ops.push_bool(p, b);
        } else if (!read_scalar(f.kind, f, f.message, e, ops.push(p))) {
          return false;
        }
      }
      return true;
    }
    case Label::Map: {
      if (v.type != T::Object) return invalid_type(v, "a map");
      for (std::size_t e : visit_order(v, opts.json_value)) {
        MapFill ctx{this, &f, &v.keys[e], &v.items[e]};
        bool ok = static_cast<const MapOps*>(f.ops)->insert_with(
            p,
            +[](void* c, void* k, void* val) -> bool {
              auto& ctx = *static_cast<MapFill*>(c);
              return parse_key(*ctx.r, ctx.f->key_kind, *ctx.key, k) &&
                     ctx.r->read_scalar(ctx.f->kind, *ctx.f, ctx.f->message, *ctx.value, val);
            },
            &ctx);
        if (!ok) return false;
      }
      return true;
    }
    case Label::Oneof:
      if (v.type == T::Null) {
        static_cast<const VariantOps*>(f.ops)->reset(p);
        return true;
      }
      return read_oneof(f, v, p);
    case Label::OneofAlt: break;
  }
  return false;
}

std::string expected_variants(const FieldInfo& f) {
  if (f.alt_count == 0) return "there are no variants";
  if (f.alt_count == 1) return fmt::format("expected `{}`", f.alts[0].alt_name);
  if (f.alt_count == 2) return fmt::format("expected `{}` or `{}`", f.alts[0].alt_name, f.alts[1].alt_name);
  std::string s = "expected one of ";
  for (std::uint16_t i = 0; i < f.alt_count; ++i) {
    if (i) s += ", ";
    s += fmt::format("`{}`", f.alts[i].alt_name);
  }
  return s;
}

struct AltFillCtx {
  Reader* r;
  const FieldInfo* alt;
  const SValue* value;
};

bool Reader::read_oneof(const FieldInfo& f, const SValue& v, void* var) {
  const std::string name_text = v.type == T::String ? v.s : std::string();
  if (v.type != T::Object && v.type != T::String)
    return invalid_type(v, opts.json_value ? std::string("string or map") : fmt::format("enum {}", f.union_name));
  if (v.type == T::Object && v.keys.size() != 1) return invalid_value(v, "map with a single key");
  const std::string& name = v.type == T::Object ? v.keys[0] : name_text;
  int idx = -1;
  for (std::uint16_t i = 0; i < f.alt_count; ++i)
    if (f.alts[i].alt_name == name) { idx = i; break; }
  if (idx < 0 && !opts.json_value) {
    if (auto n = as_index(name)) {
      if (*n >= f.alt_count) {
        SValue iv;
        iv.type = T::Unsigned;
        iv.u = *n;
        return invalid_value(iv, fmt::format("variant index 0 <= i < {}", f.alt_count));
      }
      idx = static_cast<int>(*n);
    }
  }
  if (idx < 0) {
    if (f.alt_count == 0) return fail(fmt::format("unknown variant `{}`, there are no variants", name));
    return fail(fmt::format("unknown variant `{}`, {}", name, expected_variants(f)));
  }
  if (v.type == T::String) return fail("invalid type: unit variant, expected newtype variant");
  AltFillCtx ctx{this, &f.alts[idx], &v.items[0]};
  return static_cast<const VariantOps*>(f.ops)->replace_with(
      var, static_cast<std::size_t>(idx) + 1,
      +[](void* c, void* value) -> bool {
        auto& ctx = *static_cast<AltFillCtx*>(c);
        return ctx.r->read_scalar(ctx.alt->kind, *ctx.alt, ctx.alt->message, *ctx.value, value);
      },
      &ctx);
}

bool Reader::read_scalar(Kind k, const FieldInfo& f, const MessageInfo* mi, const SValue& v, void* p) {
  (void)f;
  switch (k) {
    case Kind::Int32: case Kind::SInt32: case Kind::SFixed32: case Kind::Enum:
      return read_int<std::int32_t>(v, p, "i32");
    case Kind::Int64: case Kind::SInt64: case Kind::SFixed64: return read_int<std::int64_t>(v, p, "i64");
    case Kind::UInt32: case Kind::Fixed32: return read_int<std::uint32_t>(v, p, "u32");
    case Kind::UInt64: case Kind::Fixed64: return read_int<std::uint64_t>(v, p, "u64");
    case Kind::Float: case Kind::Double: {
      double d;
      if (v.type == T::Float) d = v.d;
      else if (v.type == T::Unsigned) d = static_cast<double>(v.u);
      else if (v.type == T::Negative) d = static_cast<double>(v.i);
      else return invalid_type(v, k == Kind::Float ? "f32" : "f64");
      if (k == Kind::Float) at<float>(p) = static_cast<float>(d);
      else at<double>(p) = d;
      return true;
    }
    case Kind::Bool:
      if (v.type != T::Bool) return invalid_type(v, "a boolean");
      at<bool>(p) = v.b;
      return true;
    case Kind::String:
      if (v.type != T::String) return invalid_type(v, "a string");
      at<std::string>(p) = v.s;
      return true;
    case Kind::Bytes: {
      if (v.type != T::Array) return invalid_type(v, "a sequence");
      auto& out = at<Bytes>(p);
      out.clear();
      out.reserve(v.items.size());
      for (const SValue& e : v.items) {
        std::uint8_t b;
        if (!read_int<std::uint8_t>(e, &b, "u8")) return false;
        out.push_back(b);
      }
      return true;
    }
    case Kind::Message: return read_message(*mi, v, p);
  }
  return false;
}

bool Reader::read_any(const MessageInfo& info, const SValue& v, void* msg) {
  if (v.type != T::Object) return invalid_type(v, "struct Any");
  const SValue* type = nullptr;
  for (std::size_t e = 0; e < v.keys.size(); ++e) {
    if (v.keys[e] != "@type") continue;
    if (type) return fail("duplicate field `@type`");
    type = &v.items[e];
  }
  if (!type) return fail("missing field `@type`");
  if (type->type != T::String) return invalid_type(*type, "a string");
  const MessageInfo* target = ReaderRegistry::find(type->s);
  if (!target) return fail(fmt::format("unknown type URL `{}`", type->s));
  RegisteredMessage m(*target, target->ops->create());
  if (!read_fields_from_map(*target, v, m.get(), true)) return false;
  at<std::string>(info.members[0].access(msg)) = type->s;
  at<Bytes>(info.members[1].access(msg)) = m.encode_to_bytes();
  return true;
}

}  // namespace

std::expected<void, StructuredError> from_structured(const MessageInfo& info, void* msg, std::string_view json) {
  auto v = parse_structured(json);
  if (!v) return std::unexpected(std::move(v.error()));
  return from_structured_value(info, msg, *v);
}

std::expected<void, StructuredError> from_structured_value(const MessageInfo& info, void* msg, const SValue& v,
                                                           StructuredReadOptions opts) {
  Reader r;
  r.opts = opts;
  if (!r.read_message(info, v, msg)) return std::unexpected(StructuredError{std::move(r.err)});
  return {};
}

}  // namespace tessarin::proto
