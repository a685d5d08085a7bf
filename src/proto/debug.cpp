// The one-line Debug form that log records print. Secret fields print as
// <redacted> whatever they hold.
#include <fmt/format.h>

#include "base/escape.h"
#include "proto/codec.h"
#include "proto/field_visit.h"
#include "proto/text_util.h"

namespace tessarin::proto {
namespace {

template <class T>
const T& as(const void* p) { return *static_cast<const T*>(p); }

std::uint32_t u32_member(const MessageInfo& info, const void* msg, std::uint16_t i) {
  return as<std::uint32_t>(info.members[i].access(const_cast<void*>(msg)));
}

void scalar(const FieldValue& v, std::string& out) {
  if (v.field->secret) { out += "<redacted>"; return; }
  if (v.kind == Kind::Enum) {
    std::int32_t n = v.as<std::int32_t>();
    std::string_view name = v.field->enum_info ? v.field->enum_info->name_of(n) : std::string_view{};
    if (name.empty()) out += fmt::format("{}", n);
    else out += name;
    return;
  }
  v.visit([&](const auto& x) {
    using T = std::decay_t<decltype(x)>;
    if constexpr (std::is_same_v<T, bool>) {
      out += x ? "true" : "false";
    } else if constexpr (std::is_floating_point_v<T>) {
      text::append_float(out, x, std::is_same_v<T, float>);
    } else if constexpr (std::is_same_v<T, std::string>) {
      append_quoted(out, x, EscapeStyle::Debug);
    } else if constexpr (std::is_same_v<T, Bytes>) {
      out += '[';
      bool first = true;
      for (auto b : x) {
        if (!first) out += ", ";
        first = false;
        out += fmt::format("{}", b);
      }
      out += ']';
    } else if constexpr (std::is_same_v<T, MessageRef>) {
      append_debug(x.info, x.msg, out);
    } else {
      out += fmt::format("{}", x);
    }
  });
}

struct MemberText {
  std::string& out;

  void single(const FieldInfo&, const FieldValue& v) { scalar(v, out); }
  void optional(const FieldInfo&, const FieldValue* v) {
    if (!v) { out += "None"; return; }
    out += "Some(";
    scalar(*v, out);
    out += ')';
  }
  void oneof(const FieldInfo&, const FieldValue* v) {
    if (!v) { out += "None"; return; }
    out += "Some(";
    out += v->field->alt_name;
    out += '(';
    scalar(*v, out);
    out += "))";
  }
  void repeated(const FieldInfo&, const Elements& list) {
    out += '[';
    list.for_each([&](std::size_t i, const FieldValue& v) {
      if (i) out += ", ";
      scalar(v, out);
    });
    out += ']';
  }
  void map(const FieldInfo&, const Entries& map) {
    out += '{';
    map.for_each([&](std::size_t i, const FieldValue& k, const FieldValue& v) {
      if (i) out += ", ";
      scalar(k, out);
      out += ": ";
      scalar(v, out);
    });
    out += '}';
  }
};

void member(const FieldInfo& f, const void* msg, std::string& out) { visit_member(f, msg, MemberText{out}); }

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
