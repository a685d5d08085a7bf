// Structured form writer (JSON text): every member in member order under its
// schema name, 64-bit numbers as numbers, bytes as arrays of numbers, enums as
// numbers, absent values as null, a oneof as {"Alternative": value}.
#include <cmath>

#include <fmt/format.h>

#include "proto/codec.h"
#include "proto/registry.h"
#include "base/escape.h"
#include "proto/text_util.h"

namespace tessarin::proto {
namespace {

template <class T>
const T& as(const void* p) { return *static_cast<const T*>(p); }

struct Writer {
  std::string out;
  StructuredWriteOptions opts;
};

void write_message(const MessageInfo& info, const void* msg, Writer& w);
void write_members(const MessageInfo& info, const void* msg, Writer& w, bool first);

void json_float(std::string& out, double v, bool f32) {
  if (!std::isfinite(v)) { out += "null"; return; }
  text::append_float(out, v, f32);
}

void scalar(Kind k, const FieldInfo& f, const MessageInfo* mi, const void* p, Writer& w) {
  std::string& out = w.out;
  if (f.secret && w.opts.redact_secrets) { out += "\"<redacted>\""; return; }
  switch (k) {
    case Kind::Int32: case Kind::SInt32: case Kind::SFixed32: case Kind::Enum:
      out += fmt::format("{}", as<std::int32_t>(p));
      break;
    case Kind::Int64: case Kind::SInt64: case Kind::SFixed64: out += fmt::format("{}", as<std::int64_t>(p)); break;
    case Kind::UInt32: case Kind::Fixed32: out += fmt::format("{}", as<std::uint32_t>(p)); break;
    case Kind::UInt64: case Kind::Fixed64: out += fmt::format("{}", as<std::uint64_t>(p)); break;
    case Kind::Float: json_float(out, as<float>(p), true); break;
    case Kind::Double: json_float(out, as<double>(p), false); break;
    case Kind::Bool: out += as<bool>(p) ? "true" : "false"; break;
    case Kind::String: append_quoted(out, as<std::string>(p), EscapeStyle::Json); break;
    case Kind::Bytes: {
      out += '[';
      bool first = true;
      for (auto b : as<Bytes>(p)) {
        if (!first) out += ',';
        first = false;
        out += fmt::format("{}", b);
      }
      out += ']';
      break;
    }
    case Kind::Message: write_message(*mi, p, w); break;
  }
}

std::string map_key_text(Kind k, const void* p) {
  switch (k) {
    case Kind::String: return as<std::string>(p);
    case Kind::Bool: return as<bool>(p) ? "true" : "false";
    case Kind::Int64: case Kind::SInt64: case Kind::SFixed64: return fmt::format("{}", as<std::int64_t>(p));
    case Kind::UInt64: case Kind::Fixed64: return fmt::format("{}", as<std::uint64_t>(p));
    case Kind::UInt32: case Kind::Fixed32: return fmt::format("{}", as<std::uint32_t>(p));
    default: return fmt::format("{}", as<std::int32_t>(p));
  }
}

struct MapCtx {
  const FieldInfo* f;
  Writer* w;
  bool first = true;
};

void member(const FieldInfo& f, const void* msg, Writer& w) {
  const void* p = f.access(const_cast<void*>(msg));
  std::string& out = w.out;
  switch (f.label) {
    case Label::Implicit: scalar(f.kind, f, f.message, p, w); break;
    case Label::Optional: {
      const auto& ops = *static_cast<const OptOps*>(f.ops);
      if (ops.has(p)) scalar(f.kind, f, f.message, ops.get(p), w);
      else out += "null";
      break;
    }
    case Label::Repeated: {
      const auto& ops = *static_cast<const VecOps*>(f.ops);
      out += '[';
      for (std::size_t i = 0, n = ops.size(p); i < n; ++i) {
        if (i) out += ',';
        if (ops.get_bool) out += ops.get_bool(p, i) ? "true" : "false";
        else scalar(f.kind, f, f.message, ops.at(p, i), w);
      }
      out += ']';
      break;
    }
    case Label::Map: {
      MapCtx ctx{&f, &w};
      out += '{';
      static_cast<const MapOps*>(f.ops)->for_each(
          p,
          +[](void* c, const void* k, const void* v) {
            auto& ctx = *static_cast<MapCtx*>(c);
            if (!ctx.first) ctx.w->out += ',';
            ctx.first = false;
            append_quoted(ctx.w->out, map_key_text(ctx.f->key_kind, k), EscapeStyle::Json);
            ctx.w->out += ':';
            scalar(ctx.f->kind, *ctx.f, ctx.f->message, v, *ctx.w);
          },
          &ctx);
      out += '}';
      break;
    }
    case Label::Oneof: {
      const auto& ops = *static_cast<const VariantOps*>(f.ops);
      std::size_t idx = ops.index(p);
      if (idx == 0) { out += "null"; break; }
      const FieldInfo& alt = f.alts[idx - 1];
      out += '{';
      append_quoted(out, alt.alt_name, EscapeStyle::Json);
      out += ':';
      scalar(alt.kind, alt, alt.message, ops.get(p), w);
      out += '}';
      break;
    }
    case Label::OneofAlt: break;
  }
}

void write_members(const MessageInfo& info, const void* msg, Writer& w, bool first) {
  for (std::uint16_t i = 0; i < info.member_count; ++i) {
    const FieldInfo& f = info.members[i];
    if (!first) w.out += ',';
    first = false;
    append_quoted(w.out, f.name, EscapeStyle::Json);
    w.out += ':';
    member(f, msg, w);
  }
}

void write_any(const MessageInfo& info, const void* msg, Writer& w) {
  const auto& url = as<std::string>(info.members[0].access(const_cast<void*>(msg)));
  const auto& value = as<Bytes>(info.members[1].access(const_cast<void*>(msg)));
  if (auto m = unpack_any(url, value)) {
    w.out += "{\"@type\":";
    append_quoted(w.out, url, EscapeStyle::Json);
    write_members(m->info(), m->get(), w, false);
    w.out += '}';
    return;
  }
  w.out += "{\"@type\":";
  append_quoted(w.out, url, EscapeStyle::Json);
  w.out += ",\"value\":";
  scalar(Kind::Bytes, info.members[1], nullptr, &value, w);
  w.out += '}';
}

void write_message(const MessageInfo& info, const void* msg, Writer& w) {
  switch (info.well_known) {
    case WellKnown::Any: write_any(info, msg, w); return;
    case WellKnown::Timestamp:
      append_quoted(w.out,
                    text::timestamp_text(as<std::int64_t>(info.members[0].access(const_cast<void*>(msg))),
                                         as<std::int32_t>(info.members[1].access(const_cast<void*>(msg)))),
                    EscapeStyle::Json);
      return;
    case WellKnown::None: break;
  }
  w.out += '{';
  write_members(info, msg, w, true);
  w.out += '}';
}

}  // namespace

std::string to_structured(const MessageInfo& info, const void* msg, StructuredWriteOptions opts) {
  Writer w{{}, opts};
  write_message(info, msg, w);
  return std::move(w.out);
}

}  // namespace tessarin::proto
