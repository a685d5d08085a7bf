// One walk over the field tables for every reader of a message (wire encoder,
// Debug text, structured writer): a member's label and a value's kind are
// resolved here, so a reader only says what it does with present values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

#include "proto/info.h"

namespace tessarin::proto {

// A message held inside another.
struct MessageRef {
  const MessageInfo& info;
  const void* msg;
};

// Describes a map key: never secret, no enum names, no message.
inline constexpr FieldInfo kMapKeyField{};

// One value a member holds, with the field that describes it (secret flag,
// enum names, message table; for a oneof, the held alternative).
struct FieldValue {
  Kind kind;
  const FieldInfo* field;
  const void* p;

  // Calls fn with the value as the type its kind is stored in: std::int32_t
  // (enums too), std::int64_t, std::uint32_t, std::uint64_t, float, double,
  // bool, std::string, Bytes, or a MessageRef.
  template <class F>
  decltype(auto) visit(F&& fn) const {
    switch (kind) {
      case Kind::Int32: case Kind::SInt32: case Kind::SFixed32: case Kind::Enum: return fn(as<std::int32_t>());
      case Kind::Int64: case Kind::SInt64: case Kind::SFixed64: return fn(as<std::int64_t>());
      case Kind::UInt32: case Kind::Fixed32: return fn(as<std::uint32_t>());
      case Kind::UInt64: case Kind::Fixed64: return fn(as<std::uint64_t>());
      case Kind::Float: return fn(as<float>());
      case Kind::Double: return fn(as<double>());
      case Kind::Bool: return fn(as<bool>());
      case Kind::String: return fn(as<std::string>());
      case Kind::Bytes: return fn(as<Bytes>());
      case Kind::Message: break;
    }
    return fn(MessageRef{*field->message, p});
  }

  template <class T>
  const T& as() const { return *static_cast<const T*>(p); }
};

// The elements of a repeated member, in order. std::vector<bool> elements are
// handed over as a bool that lives only during the call.
class Elements {
 public:
  Elements(const FieldInfo& f, const void* vec) : f_(f), vec_(vec), ops_(*static_cast<const VecOps*>(f.ops)) {}

  std::size_t size() const { return ops_.size(vec_); }

  // fn(std::size_t index, const FieldValue& element)
  template <class F>
  void for_each(F&& fn) const {
    for (std::size_t i = 0, n = size(); i < n; ++i) {
      if (ops_.get_bool) {
        const bool b = ops_.get_bool(vec_, i);
        fn(i, FieldValue{f_.kind, &f_, &b});
      } else {
        fn(i, FieldValue{f_.kind, &f_, ops_.at(vec_, i)});
      }
    }
  }

 private:
  const FieldInfo& f_;
  const void* vec_;
  const VecOps& ops_;
};

// The entries of a map member, in key order.
class Entries {
 public:
  Entries(const FieldInfo& f, const void* map) : f_(f), map_(map) {}

  // fn(std::size_t index, const FieldValue& key, const FieldValue& value)
  template <class F>
  void for_each(F&& fn) const {
    using Fn = std::remove_reference_t<F>;
    struct Ctx {
      const FieldInfo* f;
      Fn* fn;
      std::size_t i;
    } ctx{&f_, &fn, 0};
    static_cast<const MapOps*>(f_.ops)->for_each(
        map_,
        +[](void* c, const void* k, const void* v) {
          auto& ctx = *static_cast<Ctx*>(c);
          (*ctx.fn)(ctx.i++, FieldValue{ctx.f->key_kind, &kMapKeyField, k}, FieldValue{ctx.f->kind, ctx.f, v});
        },
        &ctx);
  }

 private:
  const FieldInfo& f_;
  const void* map_;
};

// Hands member `f` of `msg` to the visitor by its label:
//   v.single(f, const FieldValue&)     plain field, whatever it holds
//   v.optional(f, const FieldValue*)   nullptr when absent
//   v.oneof(f, const FieldValue*)      the held alternative; nullptr when unset
//   v.repeated(f, const Elements&)
//   v.map(f, const Entries&)
template <class V>
void visit_member(const FieldInfo& f, const void* msg, V&& v) {
  const void* p = f.access(const_cast<void*>(msg));
  switch (f.label) {
    case Label::Implicit: v.single(f, FieldValue{f.kind, &f, p}); return;
    case Label::Optional: {
      const auto& ops = *static_cast<const OptOps*>(f.ops);
      if (!ops.has(p)) { v.optional(f, nullptr); return; }
      const FieldValue value{f.kind, &f, ops.get(p)};
      v.optional(f, &value);
      return;
    }
    case Label::Repeated: v.repeated(f, Elements(f, p)); return;
    case Label::Map: v.map(f, Entries(f, p)); return;
    case Label::Oneof: {
      const auto& ops = *static_cast<const VariantOps*>(f.ops);
      const std::size_t idx = ops.index(p);
      if (idx == 0) { v.oneof(f, nullptr); return; }
      const FieldInfo& alt = f.alts[idx - 1];
      const FieldValue value{alt.kind, &alt, ops.get(p)};
      v.oneof(f, &value);
      return;
    }
    case Label::OneofAlt: return;  // reached through its oneof
  }
}

}  // namespace tessarin::proto
