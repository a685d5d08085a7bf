// Field tables that protoc-gen-tessarin emits for every message, and the small
// type-erased operations through which the runtime reaches the generated
// members. Everything here is constant-initialised, so tables of different
// files can point at each other without start-up ordering.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace tessarin::proto {

enum class Kind : std::uint8_t {
  Int32, Int64, UInt32, UInt64, SInt32, SInt64,
  Fixed32, Fixed64, SFixed32, SFixed64, Float, Double,
  Bool, Enum, String, Bytes, Message,
};

enum class Label : std::uint8_t {
  Implicit,  // plain proto3 field: left out at its default
  Optional,  // proto3 optional scalar or message field (std::optional / Box)
  Repeated,  // std::vector
  Map,       // std::map; `kind` is the value kind, `key_kind` the key's
  Oneof,     // the oneof member itself; alternatives in `alts`
  OneofAlt,  // one alternative; reached through the oneof's VariantOps
};

enum class DebugFormat : std::uint8_t { Fields, Uuid, Ipv4, Ipv6 };
enum class WellKnown : std::uint8_t { None, Any, Timestamp };

using Bytes = std::vector<std::uint8_t>;

// Heap-held optional for a message field that (directly or not) contains its
// own type; behaves like std::optional<T>.
template <class T>
class Box {
 public:
  Box() = default;
  Box(const Box& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Box(Box&&) noexcept = default;
  Box(const T& v) : p_(std::make_unique<T>(v)) {}
  Box(T&& v) : p_(std::make_unique<T>(std::move(v))) {}
  Box& operator=(const Box& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  Box& operator=(std::nullopt_t) { p_.reset(); return *this; }

  bool has_value() const { return p_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  T& emplace() { p_ = std::make_unique<T>(); return *p_; }
  void reset() { p_.reset(); }
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  friend bool operator==(const Box& a, const Box& b) {
    if (!a.p_ || !b.p_) return !a.p_ && !b.p_;
    return *a.p_ == *b.p_;
  }

 private:
  std::unique_ptr<T> p_;
};

struct MessageInfo;

struct EnumValueInfo {
  std::int32_t number;
  std::string_view name;  // code name, as Debug prints it
};

struct EnumInfo {
  std::string_view name;
  const EnumValueInfo* values;
  std::size_t count;
  // Code name of a declared number, or empty.
  std::string_view name_of(std::int32_t n) const {
    for (std::size_t i = 0; i < count; ++i)
      if (values[i].number == n) return values[i].name;
    return {};
  }
};

struct OptOps {
  bool (*has)(const void*);
  void* (*make)(void*);  // present (default value if it was absent); returns the value
  const void* (*get)(const void*);
  void (*reset)(void*);
  std::size_t heap_size;  // bytes a present value takes on the heap (Box), else 0
};

struct VecOps {
  std::size_t (*size)(const void*);
  const void* (*at)(const void*, std::size_t);  // not for std::vector<bool>
  void* (*push)(void*);                         // not for std::vector<bool>
  bool (*get_bool)(const void*, std::size_t);   // std::vector<bool> only
  void (*push_bool)(void*, bool);               // std::vector<bool> only
  std::size_t elem_size;                        // in-memory size of one element
  std::size_t (*capacity)(const void*);
  void (*reserve)(void*, std::size_t);
};

// Fills a default key and value; returns false to leave the map untouched.
using EntryFill = bool (*)(void* ctx, void* key, void* value);
using EntryVisit = void (*)(void* ctx, const void* key, const void* value);

struct MapOps {
  std::size_t (*size)(const void*);
  void (*for_each)(const void*, EntryVisit, void* ctx);
  bool (*insert_with)(void*, EntryFill, void* ctx);  // insert or replace
  std::size_t entry_size;  // in-memory size of one entry with its tree node
};

// Fills a default value of one alternative; returns false to keep the oneof.
using AltFill = bool (*)(void* ctx, void* value);

struct VariantOps {
  std::size_t (*index)(const void*);  // 0 when unset, else 1 + alternative
  const void* (*get)(const void*);    // the held alternative's value
  void* (*get_mut)(void*);
  void (*reset)(void*);
  bool (*replace_with)(void*, std::size_t index, AltFill, void* ctx);
};

struct FieldInfo {
  std::string_view name = {};      // schema name: structured key, Debug label, error context
  std::string_view alt_name = {};  // oneof alternative's name (UpperCamel)
  std::uint32_t number = 0;   // 0 for a oneof member itself
  Kind kind = Kind::Int32;
  Label label = Label::Implicit;
  Kind key_kind = Kind::Int32;  // map keys
  bool secret = false;
  bool packed = true;  // repeated numbers
  void* (*access)(void*) = nullptr;
  const MessageInfo* message = nullptr;  // message kind, or map value message
  const EnumInfo* enum_info = nullptr;
  const void* ops = nullptr;  // OptOps / VecOps / MapOps / VariantOps by label
  const FieldInfo* alts = nullptr;  // oneof: its alternatives in member order
  std::uint16_t alt_count = 0;
  std::string_view union_name = {};  // oneof: "ErrorKind"
  std::uint16_t alt_index = 0;  // alternative: 1-based position in its oneof
};

// Locates a declared field number: the member and, for a oneof, the alternative.
struct NumberIndex {
  std::uint32_t number;
  std::uint16_t member;
  std::uint16_t alt;  // 0 for a regular field, else 1-based alternative
};

struct MessageOps {
  void* (*create)();
  void (*destroy)(void*);
  void* (*clone)(const void*);
  bool (*equal)(const void*, const void*);
  void (*clear)(void*);
};

struct MessageInfo {
  std::string_view message_name;  // schema name ("UUID")
  std::string_view code_name;     // UpperCamel ("Uuid")
  std::string_view package_name;
  std::string_view type_url;      // empty for nested messages
  const FieldInfo* members;       // member order: fields, then oneofs
  std::uint16_t member_count;
  const std::uint16_t* wire_order;  // member indices by lowest field number
  const NumberIndex* numbers;       // sorted by number
  std::uint16_t number_count;
  const MessageOps* ops;
  DebugFormat debug_format = DebugFormat::Fields;
  bool default_fill = false;
  WellKnown well_known = WellKnown::None;

  const NumberIndex* find_number(std::uint32_t n) const {
    std::size_t lo = 0, hi = number_count;
    while (lo < hi) {
      std::size_t mid = (lo + hi) / 2;
      if (numbers[mid].number < n) lo = mid + 1;
      else hi = mid;
    }
    return lo < number_count && numbers[lo].number == n ? &numbers[lo] : nullptr;
  }
  bool top_level() const { return !type_url.empty(); }
};

// ---- operation tables the generated code instantiates ----

namespace detail {
template <class O>
inline constexpr std::size_t heap_size_of = 0;
template <class T>
inline constexpr std::size_t heap_size_of<Box<T>> = sizeof(T);
// Red-black tree node links and colour beside the stored pair.
inline constexpr std::size_t kMapNodeOverhead = 4 * sizeof(void*);
template <class T>
consteval std::size_t element_size() {
  // Growing a vector must move its elements: a copy would briefly hold
  // everything they own twice.
  static_assert(std::is_nothrow_move_constructible_v<T>);
  return sizeof(T);
}
}  // namespace detail

template <class O>
inline constexpr OptOps opt_ops = {
    +[](const void* p) -> bool { return static_cast<const O*>(p)->has_value(); },
    +[](void* p) -> void* {
      auto* o = static_cast<O*>(p);
      if (!o->has_value()) o->emplace();
      return &**o;
    },
    +[](const void* p) -> const void* { return &**static_cast<const O*>(p); },
    +[](void* p) { static_cast<O*>(p)->reset(); },
    detail::heap_size_of<O>,
};

template <class V>
inline constexpr VecOps vec_ops = {
    +[](const void* p) -> std::size_t { return static_cast<const V*>(p)->size(); },
    +[](const void* p, std::size_t i) -> const void* { return &(*static_cast<const V*>(p))[i]; },
    +[](void* p) -> void* { return &static_cast<V*>(p)->emplace_back(); },
    nullptr,
    nullptr,
    detail::element_size<typename V::value_type>(),
    +[](const void* p) -> std::size_t { return static_cast<const V*>(p)->capacity(); },
    +[](void* p, std::size_t n) { static_cast<V*>(p)->reserve(n); },
};

template <>
inline constexpr VecOps vec_ops<std::vector<bool>> = {
    +[](const void* p) -> std::size_t { return static_cast<const std::vector<bool>*>(p)->size(); },
    nullptr,
    nullptr,
    +[](const void* p, std::size_t i) -> bool { return (*static_cast<const std::vector<bool>*>(p))[i]; },
    +[](void* p, bool b) { static_cast<std::vector<bool>*>(p)->push_back(b); },
    1,
    +[](const void* p) -> std::size_t { return static_cast<const std::vector<bool>*>(p)->capacity(); },
    +[](void* p, std::size_t n) { static_cast<std::vector<bool>*>(p)->reserve(n); },
};

template <class M>
inline constexpr MapOps map_ops = {
    +[](const void* p) -> std::size_t { return static_cast<const M*>(p)->size(); },
    +[](const void* p, EntryVisit fn, void* ctx) {
      for (const auto& [k, v] : *static_cast<const M*>(p)) fn(ctx, &k, &v);
    },
    +[](void* p, EntryFill fill, void* ctx) -> bool {
      typename M::key_type k{};
      typename M::mapped_type v{};
      if (!fill(ctx, &k, &v)) return false;
      (*static_cast<M*>(p)).insert_or_assign(std::move(k), std::move(v));
      return true;
    },
    sizeof(typename M::value_type) + detail::kMapNodeOverhead,
};

namespace detail {
template <class V, std::size_t I>
bool replace_alt(void* var, AltFill fill, void* ctx) {
  std::variant_alternative_t<I, V> tmp{};
  if (!fill(ctx, &tmp)) return false;
  static_cast<V*>(var)->template emplace<I>(std::move(tmp));
  return true;
}
template <class V, std::size_t... I>
bool replace_any(void* var, std::size_t index, AltFill fill, void* ctx, std::index_sequence<I...>) {
  bool ok = false;
  (void)((index == I + 1 ? (ok = replace_alt<V, I + 1>(var, fill, ctx), true) : false) || ...);
  return ok;
}
template <class V>
const void* held(const void* p) {
  return std::visit(
      [](const auto& a) -> const void* {
        if constexpr (std::is_same_v<std::decay_t<decltype(a)>, std::monostate>) return nullptr;
        else return &a;
      },
      *static_cast<const V*>(p));
}
}  // namespace detail

template <class V>
inline constexpr VariantOps variant_ops = {
    +[](const void* p) -> std::size_t { return static_cast<const V*>(p)->index(); },
    &detail::held<V>,
    +[](void* p) -> void* { return const_cast<void*>(detail::held<V>(p)); },
    +[](void* p) { static_cast<V*>(p)->template emplace<0>(); },
    +[](void* var, std::size_t index, AltFill fill, void* ctx) -> bool {
      return detail::replace_any<V>(var, index, fill, ctx,
                                    std::make_index_sequence<std::variant_size_v<V> - 1>{});
    },
};

template <class T>
inline constexpr MessageOps message_ops = {
    +[]() -> void* { return new T(); },
    +[](void* p) { delete static_cast<T*>(p); },
    +[](const void* p) -> void* { return new T(*static_cast<const T*>(p)); },
    +[](const void* a, const void* b) -> bool {
      return *static_cast<const T*>(a) == *static_cast<const T*>(b);
    },
    +[](void* p) { *static_cast<T*>(p) = T{}; },
};

}  // namespace tessarin::proto
