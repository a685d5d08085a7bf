// The one-line Debug form that log records print. Secret fields print as
// <redacted> whatever they hold.
#include <fmt/format.h>

#include "proto/codec.h"
#include "base/escape.h"
#include "proto/text_util.h"

namespace tessarin::proto {
namespace {

template <class T>
const T& as(const void* p) { return *static_cast<const T*>(p); }

std::uint32_t u32_member(const MessageInfo& info, const void* msg, std::uint16_t i) {
  return as<std::uint32_t>(info.members[i].access(const_cast<void*>(msg)));
}

void scalar(Kind k, const FieldInfo& f, const MessageInfo* mi, const void* p, std::string& out) {
  if (f.secret) { out += "<redacted>"; return; }
  switch (k) {
    case Kind::Int32: case Kind::SInt32: case Kind::SFixed32: out += fmt::format("{}", as<std::int32_t>(p)); break;
    case Kind::Int64: case Kind::SInt64: case Kind::SFixed64: out += fmt::format("{}", as<std::int64_t>(p)); break;
    case Kind::UInt32: case Kind::Fixed32: out += fmt::format("{}", as<std::uint32_t>(p)); break;
    case Kind::UInt64: case Kind::Fixed64: out += fmt::format("{}", as<std::uint64_t>(p)); break;
    case Kind::Float: text::append_float(out, as<float>(p), true); break;
    case Kind::Double: text::append_float(out, as<double>(p), false); break;
    case Kind::Bool: out += as<bool>(p) ? "true" : "false"; break;
    case Kind::Enum: {
      std::int32_t n = as<std::int32_t>(p);
      std::string_view name = f.enum_info ? f.enum_info->name_of(n) : std::string_view{};
      if (name.empty()) out += fmt::format("{}", n);
      else out += name;
      break;
    }
    case Kind::String: append_quoted(out, as<std::string>(p), EscapeStyle::Debug); break;
    case Kind::Bytes: {
      out += '[';
      bool first = true;
      for (auto b : as<Bytes>(p)) {
        if (!first) out += ", ";
        first = false;
        out += fmt::format("{}", b);
      }
      out += ']';
      break;
    }
    case Kind::Message: append_debug(*mi, p, out); break;
  }
}

struct MapCtx {
  const FieldInfo* f;
  std::string* out;
  bool first = true;
};

void member(const FieldInfo& f, const void* msg, std::string& out) {
  const void* p = f.access(const_cast<void*>(msg));
  switch (f.label) {
    case Label::Implicit: scalar(f.kind, f, f.message, p, out); break;
    case Label::Optional: {
      const auto& ops = *static_cast<const OptOps*>(f.ops);
      if (!ops.has(p)) { out += "None"; break; }
      out += "Some(";
      scalar(f.kind, f, f.message, ops.get(p), out);
      out += ')';
      break;
    }
    case Label::Repeated: {
      const auto& ops = *static_cast<const VecOps*>(f.ops);
      out += '[';
      for (std::size_t i = 0, n = ops.size(p); i < n; ++i) {
        if (i) out += ", ";
        if (ops.get_bool) out += ops.get_bool(p, i) ? "true" : "false";
        else scalar(f.kind, f, f.message, ops.at(p, i), out);
      }
      out += ']';
      break;
    }
    case Label::Map: {
      MapCtx ctx{&f, &out};
      out += '{';
      static_cast<const MapOps*>(f.ops)->for_each(
          p,
          +[](void* c, const void* k, const void* v) {
            auto& ctx = *static_cast<MapCtx*>(c);
            if (!ctx.first) *ctx.out += ", ";
            ctx.first = false;
            FieldInfo key_field{};
            scalar(ctx.f->key_kind, key_field, nullptr, k, *ctx.out);
            *ctx.out += ": ";
            scalar(ctx.f->kind, *ctx.f, ctx.f->message, v, *ctx.out);
          },
          &ctx);
      out += '}';
      break;
    }
    case Label::Oneof: {
      const auto& ops = *static_cast<const VariantOps*>(f.ops);
      std::size_t idx = ops.index(p);
      if (idx == 0) { out += "None"; break; }
      const FieldInfo& alt = f.alts[idx - 1];
      out += "Some(";
      out += alt.alt_name;
      out += '(';
      scalar(alt.kind, alt, alt.message, ops.get(p), out);
      out += "))";
      break;
    }
    case Label::OneofAlt: break;
  }
}

}  // namespace

void append_debug(const MessageInfo& info, const void* msg, std::string& out) {
  switch (info.debug_format) {
    case DebugFormat::Uuid:
      out += text::uuid_text(u32_member(info, msg, 0), u32_member(info, msg, 1), u32_member(info, msg, 2),
                             u32_member(info, msg, 3));
      return;
    case DebugFormat::Ipv4: out += text::ipv4_text(u32_member(info, msg, 0)); return;
    case DebugFormat::Ipv6:
      out += text::ipv6_text(u32_member(info, msg, 0), u32_member(info, msg, 1), u32_member(info, msg, 2),
                             u32_member(info, msg, 3));
      return;
    case DebugFormat::Fields: break;
  }
  out += info.code_name;
  if (info.member_count == 0) return;
  out += " { ";
  for (std::uint16_t i = 0; i < info.member_count; ++i) {
    const FieldInfo& f = info.members[i];
    if (i) out += ", ";
    out += f.name;
    out += ": ";
    member(f, msg, out);
  }
  out += " }";
}

std::string debug_text(const MessageInfo& info, const void* msg) {
  std::string out;
  append_debug(info, msg, out);
  return out;
}

std::string debug_member_text(const MessageInfo& info, const void* msg, std::string_view member_name) {
  std::string out;
  for (std::uint16_t i = 0; i < info.member_count; ++i) {
    if (info.members[i].name != member_name) continue;
    member(info.members[i], msg, out);
    break;
  }
  return out;
}

}  // namespace tessarin::proto
