// Structured form writer (JSON text): every member in member order under its
// schema name, 64-bit numbers as numbers, bytes as arrays of numbers, enums as
// numbers, absent values as null, a oneof as {"Alternative": value}.
#include <cmath>

#include <fmt/format.h>

#include "base/escape.h"
#include "proto/codec.h"
#include "proto/field_visit.h"
#include "proto/registry.h"
#include "proto/text_util.h"

namespace tessarin::proto {
namespace {

template <class T>
const T& as(const void* p) { return *static_cast<const T*>(p); }

struct Writer {
  std::string out;
  StructuredWriteOptions opts;
  // Message levels left. Each Any holds a fresh encoding that the decoder
  // limits on its own, so a chain of them would nest without end here.
  int depth = kRecursionLimit;
};

void write_message(const MessageInfo& info, const void* msg, Writer& w);
void write_members(const MessageInfo& info, const void* msg, Writer& w, bool first);

void json_float(std::string& out, double v, bool f32) {
  if (!std::isfinite(v)) { out += "null"; return; }
  text::append_float(out, v, f32);
}

void scalar(const FieldValue& v, Writer& w) {
  std::string& out = w.out;
  if (v.field->secret && w.opts.redact_secrets) { out += "\"<redacted>\""; return; }
  v.visit([&](const auto& x) {
    using T = std::decay_t<decltype(x)>;
    if constexpr (std::is_same_v<T, bool>) {
      out += x ? "true" : "false";
    } else if constexpr (std::is_floating_point_v<T>) {
      json_float(out, x, std::is_same_v<T, float>);
    } else if constexpr (std::is_same_v<T, std::string>) {
      append_quoted(out, x, EscapeStyle::Json);
    } else if constexpr (std::is_same_v<T, Bytes>) {
      out += '[';
      bool first = true;
      for (auto b : x) {
        if (!first) out += ',';
        first = false;
        out += fmt::format("{}", b);
      }
      out += ']';
    } else if constexpr (std::is_same_v<T, MessageRef>) {
      write_message(x.info, x.msg, w);
    } else {
      out += fmt::format("{}", x);  // enums as their numbers
    }
  });
}

std::string map_key_text(const FieldValue& key) {
  return key.visit([](const auto& x) -> std::string {
    using T = std::decay_t<decltype(x)>;
    if constexpr (std::is_same_v<T, std::string>) return x;
    else if constexpr (std::is_same_v<T, bool>) return x ? "true" : "false";
    else if constexpr (std::is_integral_v<T>) return fmt::format("{}", x);
    else return {};  // floats, bytes and messages are never map keys
  });
}

struct MemberWriter {
  Writer& w;

  void single(const FieldInfo&, const FieldValue& v) { scalar(v, w); }
  void optional(const FieldInfo&, const FieldValue* v) {
    if (v) scalar(*v, w);
    else w.out += "null";
  }
  void oneof(const FieldInfo&, const FieldValue* v) {
    if (!v) { w.out += "null"; return; }
    w.out += '{';
    append_quoted(w.out, v->field->alt_name, EscapeStyle::Json);
    w.out += ':';
    scalar(*v, w);
    w.out += '}';
  }
  void repeated(const FieldInfo&, const Elements& list) {
    w.out += '[';
    list.for_each([&](std::size_t i, const FieldValue& v) {
      if (i) w.out += ',';
      scalar(v, w);
    });
    w.out += ']';
  }
  void map(const FieldInfo&, const Entries& map) {
    w.out += '{';
    map.for_each([&](std::size_t i, const FieldValue& k, const FieldValue& v) {
      if (i) w.out += ',';
      append_quoted(w.out, map_key_text(k), EscapeStyle::Json);
      w.out += ':';
      scalar(v, w);
    });
    w.out += '}';
  }
};

void write_members(const MessageInfo& info, const void* msg, Writer& w, bool first) {
  for (std::uint16_t i = 0; i < info.member_count; ++i) {
    const FieldInfo& f = info.members[i];
    if (!first) w.out += ',';
    first = false;
    append_quoted(w.out, f.name, EscapeStyle::Json);
    w.out += ':';
    visit_member(f, msg, MemberWriter{w});
  }
}

void write_any(const MessageInfo& info, const void* msg, Writer& w) {
  const auto& url = as<std::string>(info.members[0].access(const_cast<void*>(msg)));
  const auto& value = as<Bytes>(info.members[1].access(const_cast<void*>(msg)));
  // Past the limit the value stays as its raw record.
  if (w.depth > 0) {
    if (auto m = unpack_any(url, value)) {
      w.out += "{\"@type\":";
      append_quoted(w.out, url, EscapeStyle::Json);
      write_members(m->info(), m->get(), w, false);
      w.out += '}';
      return;
    }
  }
  w.out += "{\"@type\":";
  append_quoted(w.out, url, EscapeStyle::Json);
  w.out += ",\"value\":";
  scalar(FieldValue{Kind::Bytes, &info.members[1], &value}, w);
  w.out += '}';
}

void write_message(const MessageInfo& info, const void* msg, Writer& w) {
  --w.depth;
  struct Restore {
    Writer& w;
    ~Restore() { ++w.depth; }
  } restore{w};
  switch (info.well_known) {
    case WellKnown::Any: write_any(info, msg, w); return;
    case WellKnown::Timestamp:
      append_quoted(
          w.out, text::timestamp_text(as<std::int64_t>(info.members[0].access(const_cast<void*>(msg))),
                                      as<std::int32_t>(info.members[1].access(const_cast<void*>(msg)))), EscapeStyle::Json);
      return;
    case WellKnown::None: break;
  }
  w.out += '{';
  write_members(info, msg, w, true);
  w.out += '}';
}

}  // namespace

std::string to_structured(const MessageInfo& info, const void* msg, StructuredWriteOptions opts) {
  Writer w{{}, opts, kRecursionLimit};
  write_message(info, msg, w);
  return std::move(w.out);
}

}  // namespace tessarin::proto
