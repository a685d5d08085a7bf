// protoc plugin: turns .proto files into plain C++ structs with field tables
// for the runtime in src/proto. See README.md for what it emits.
#include <google/protobuf/compiler/code_generator.h>
#include <google/protobuf/compiler/plugin.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/printer.h>
#include <google/protobuf/io/zero_copy_stream.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "tessarin/options.pb.h"

namespace gp = google::protobuf;
using gp::io::Printer;

namespace {

// Synthetic oneofs (proto3 optional) always follow the real ones.
int real_oneof_count(const gp::Descriptor* d) {
  int n = 0;
  for (int i = 0; i < d->oneof_decl_count(); ++i)
    if (!d->oneof_decl(i)->is_synthetic()) ++n;
  return n;
}
const gp::OneofDescriptor* real_oneof(const gp::Descriptor* d, int i) { return d->oneof_decl(i); }

// Words of a name: breaks at '_', lower->Upper, digit->Upper and before the
// last capital of a run that a lowercase letter follows ("NoPAT" -> No, PAT).
std::vector<std::string> split_words(const std::string& s) {
  std::vector<std::string> words;
  std::string cur;
  auto flush = [&] {
    if (!cur.empty()) words.push_back(cur);
    cur.clear();
  };
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (!isalnum(static_cast<unsigned char>(c))) { flush(); continue; }
    if (isupper(static_cast<unsigned char>(c)) && !cur.empty()) {
      char prev = s[i - 1];
      bool next_lower = i + 1 < s.size() && islower(static_cast<unsigned char>(s[i + 1]));
      if (islower(static_cast<unsigned char>(prev)) || isdigit(static_cast<unsigned char>(prev)) ||
          (isupper(static_cast<unsigned char>(prev)) && next_lower))
        flush();
    }
    cur += c;
  }
  flush();
  return words;
}

// UpperCamel of the words ("NoPAT" -> "NoPat").
std::string upper_camel(const std::string& s) {
  std::string out;
  for (auto& w : split_words(s)) {
    out += static_cast<char>(toupper(static_cast<unsigned char>(w[0])));
    for (size_t i = 1; i < w.size(); ++i) out += static_cast<char>(tolower(static_cast<unsigned char>(w[i])));
  }
  return out;
}

// snake_case of the words ("SendPunchPacketHardSym" -> "send_punch_packet_hard_sym").
std::string snake_case(const std::string& s) {
  std::string out;
  for (auto& w : split_words(s)) {
    if (!out.empty()) out += '_';
    for (char c : w) out += static_cast<char>(tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

const std::set<std::string> kReserved = {
    "alignas", "alignof", "and", "asm", "auto", "bool", "break", "case", "catch", "char", "class", "const",
    "constexpr", "continue", "decltype", "default", "delete", "do", "double", "else", "enum", "explicit",
    "export", "extern", "false", "float", "for", "friend", "goto", "if", "inline", "int", "long", "mutable",
    "namespace", "new", "noexcept", "not", "nullptr", "operator", "or", "private", "protected", "public",
    "register", "return", "short", "signed", "sizeof", "static", "struct", "switch", "template", "this",
    "throw", "true", "try", "typedef", "typeid", "typename", "union", "unsigned", "using", "virtual", "void",
    "volatile", "while", "xor", "concept", "requires", "co_await", "co_return", "co_yield", "char8_t",
    // methods of every generated struct
    "message_info", "encoded_len", "encode", "encode_to_vec", "encode_into", "merge", "decode", "clear",
    "debug_text", "to_structured", "from_structured"};

// Identity methods of top-level structs; left out where a field has the name
// (Any's `type_url` stays a field; kTypeUrl still holds the identity).
bool has_member_named(const gp::Descriptor* d, const std::string& n) {
  for (int i = 0; i < d->field_count(); ++i)
    if (d->field(i)->name() == n) return true;
  for (int i = 0; i < d->oneof_decl_count(); ++i)
    if (d->oneof_decl(i)->name() == n) return true;
  return false;
}

std::string member_name(const std::string& n) { return kReserved.count(n) ? n + "_" : n; }

std::string ns_of(const gp::FileDescriptor* f) {
  std::string ns = "tessarin::pb";
  if (!f->package().empty()) {
    ns += "::";
    for (char c : f->package()) ns += c == '.' ? std::string("::") : std::string(1, c);
  }
  return ns;
}

// Nested types are flattened: Outer.Inner -> Outer_Inner (with an alias inside Outer).
template <class D>
std::string flat_name(const D* d) {
  std::string n = d->name();
  for (auto* p = d->containing_type(); p; p = p->containing_type()) n = p->name() + "_" + n;
  return n;
}
template <class D>
std::string qualified(const D* d) { return "::" + ns_of(d->file()) + "::" + flat_name(d); }
template <class D>
std::string info_ref(const D* d) { return "::" + ns_of(d->file()) + "::info_::" + flat_name(d); }

std::string path_stem(const std::string& proto) {
  return proto.size() > 6 && proto.substr(proto.size() - 6) == ".proto" ? proto.substr(0, proto.size() - 6) : proto;
}
std::string register_fn(const gp::FileDescriptor* f) {
  std::string s = "register_";
  for (char c : path_stem(f->name())) s += isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return s;
}
bool skip_import(const gp::FileDescriptor* f) {
  return f->name() == "google/protobuf/descriptor.proto" || f->name() == "tessarin/options.proto";
}

std::string kind_of(const gp::FieldDescriptor* f) {
  using FD = gp::FieldDescriptor;
  switch (f->type()) {
    case FD::TYPE_INT32: return "Int32";
    case FD::TYPE_INT64: return "Int64";
    case FD::TYPE_UINT32: return "UInt32";
    case FD::TYPE_UINT64: return "UInt64";
    case FD::TYPE_SINT32: return "SInt32";
    case FD::TYPE_SINT64: return "SInt64";
    case FD::TYPE_FIXED32: return "Fixed32";
    case FD::TYPE_FIXED64: return "Fixed64";
    case FD::TYPE_SFIXED32: return "SFixed32";
    case FD::TYPE_SFIXED64: return "SFixed64";
    case FD::TYPE_FLOAT: return "Float";
    case FD::TYPE_DOUBLE: return "Double";
    case FD::TYPE_BOOL: return "Bool";
    case FD::TYPE_ENUM: return "Enum";
    case FD::TYPE_STRING: return "String";
    case FD::TYPE_BYTES: return "Bytes";
    default: return "Message";
  }
}

std::string scalar_type(const gp::FieldDescriptor* f) {
  using FD = gp::FieldDescriptor;
  switch (f->cpp_type()) {
    case FD::CPPTYPE_INT32: return "std::int32_t";
    case FD::CPPTYPE_INT64: return "std::int64_t";
    case FD::CPPTYPE_UINT32: return "std::uint32_t";
    case FD::CPPTYPE_UINT64: return "std::uint64_t";
    case FD::CPPTYPE_FLOAT: return "float";
    case FD::CPPTYPE_DOUBLE: return "double";
    case FD::CPPTYPE_BOOL: return "bool";
    case FD::CPPTYPE_ENUM: return "std::int32_t";
    case FD::CPPTYPE_STRING:
      return f->type() == FD::TYPE_BYTES ? "std::vector<std::uint8_t>" : "std::string";
    default: return qualified(f->message_type());
  }
}

const char* debug_format_name(tessarin::DebugFormat f) {
  switch (f) {
    case tessarin::DEBUG_FORMAT_UUID: return "Uuid";
    case tessarin::DEBUG_FORMAT_IPV4: return "Ipv4";
    case tessarin::DEBUG_FORMAT_IPV6: return "Ipv6";
    default: return "Fields";
  }
}

std::string well_known(const gp::Descriptor* d) {
  if (d->file()->package() == "google.protobuf" && (d->name() == "Any" || d->name() == "Timestamp"))
    return d->name();
  return "None";
}

std::string enum_value_name(const gp::EnumDescriptor* e, const gp::EnumValueDescriptor* v) {
  const std::string& prefix = e->options().GetExtension(tessarin::value_prefix);
  std::string n = v->name();
  if (!prefix.empty() && n.rfind(prefix, 0) == 0 && n.size() > prefix.size()) n = n.substr(prefix.size());
  return upper_camel(n);
}

std::string alt_const(const gp::Descriptor* d, const gp::FieldDescriptor* f) {
  // k<Alternative>, or k<Union><Alternative> when two oneofs share a name
  std::string alt = upper_camel(f->name());
  int clashes = 0;
  for (int i = 0; i < real_oneof_count(d); ++i)
    for (int j = 0; j < real_oneof(d, i)->field_count(); ++j)
      if (upper_camel(real_oneof(d, i)->field(j)->name()) == alt) ++clashes;
  if (clashes > 1) return "k" + upper_camel(f->real_containing_oneof()->name()) + alt;
  return "k" + alt;
}

// One .proto file: checks it, orders its messages, then prints the header
// (`h`) and the source (`s`).
class FileGen {
 public:
  explicit FileGen(const gp::FileDescriptor* file) : file_(file) {}

  bool prepare(std::string* error);
  void emit(Printer& h, Printer& s) const;

 private:
  void collect(const gp::Descriptor* d, std::vector<const gp::Descriptor*>& all);
  void order(const std::vector<const gp::Descriptor*>& all);
  std::string field_type(const gp::FieldDescriptor* f) const;
  void emit_enum_decl(Printer& h, const gp::EnumDescriptor* e) const;
  void emit_struct(Printer& h, const gp::Descriptor* d) const;
  void emit_enum_table(Printer& s, const gp::EnumDescriptor* e) const;
  void emit_tables(Printer& s, const gp::Descriptor* d) const;
  void emit_field_info(Printer& s, const gp::Descriptor* d, const gp::FieldDescriptor* f, int alt_index) const;
  void emit_service(Printer& h, Printer& s, const gp::ServiceDescriptor* sv) const;
  void emit_registration(Printer& h, Printer& s) const;

  const gp::FileDescriptor* file_;
  std::vector<const gp::Descriptor*> messages_;  // emission order
  std::vector<const gp::EnumDescriptor*> enums_;
  std::set<const gp::FieldDescriptor*> boxed_;
};

void FileGen::collect(const gp::Descriptor* d, std::vector<const gp::Descriptor*>& all) {
  if (d->options().map_entry()) return;
  all.push_back(d);
  for (int i = 0; i < d->enum_type_count(); ++i) enums_.push_back(d->enum_type(i));
  for (int i = 0; i < d->nested_type_count(); ++i) collect(d->nested_type(i), all);
}

// Messages that hold another by value (optional, oneof) come after it; an edge
// that closes a cycle is held in a Box instead. Element types of vectors and
// maps come first too where no cycle forbids it: their members' default
// initialisers need a complete type under clang.
void FileGen::order(const std::vector<const gp::Descriptor*>& all) {
  std::map<const gp::Descriptor*, int> state;  // 1 visiting, 2 done
  std::function<void(const gp::Descriptor*)> visit = [&](const gp::Descriptor* d) {
    state[d] = 1;
    for (int i = 0; i < d->field_count(); ++i) {
      const auto* f = d->field(i);
      const gp::Descriptor* dep = f->message_type();
      if (f->is_map()) dep = dep->map_value()->message_type();
      if (!dep || dep->file() != file_) continue;
      if (state[dep] == 1) {
        // Vectors and maps may name a type that is not complete yet.
        if (!f->is_repeated()) boxed_.insert(f);
        continue;
      }
      if (state[dep] == 0) visit(dep);
    }
    state[d] = 2;
    messages_.push_back(d);
  };
  for (auto* d : all)
    if (state[d] == 0) visit(d);
}

bool FileGen::prepare(std::string* error) {
  if (file_->syntax() != gp::FileDescriptor::SYNTAX_PROTO3) {
    *error = "only proto3 files are supported";
    return false;
  }
  std::vector<const gp::Descriptor*> all;
  for (int i = 0; i < file_->enum_type_count(); ++i) enums_.push_back(file_->enum_type(i));
  for (int i = 0; i < file_->message_type_count(); ++i) collect(file_->message_type(i), all);
  order(all);
  auto position = [&](const gp::Descriptor* d) { return std::find(messages_.begin(), messages_.end(), d); };
  for (auto* d : all)
    for (int i = 0; i < real_oneof_count(d); ++i)
      for (int j = 0; j < real_oneof(d, i)->field_count(); ++j) {
        const auto* f = real_oneof(d, i)->field(j);
        // A oneof alternative holds its value directly; a cycle through it cannot be boxed.
        if (f->message_type() && f->message_type()->file() == file_ && position(f->message_type()) > position(d)) {
          *error = "recursive oneof alternative " + f->full_name();
          return false;
        }
      }
  return true;
}

std::string FileGen::field_type(const gp::FieldDescriptor* f) const {
  if (f->is_map()) {
    const auto* e = f->message_type();
    return "std::map<" + scalar_type(e->map_key()) + ", " + scalar_type(e->map_value()) + ">";
  }
  std::string t = scalar_type(f);
  if (f->is_repeated()) return "std::vector<" + t + ">";
  if (f->real_containing_oneof()) return t;
  if (f->message_type() || f->has_optional_keyword()) {
    if (boxed_.count(f)) return "::tessarin::proto::Box<" + t + ">";
    return "std::optional<" + t + ">";
  }
  return t;
}

void FileGen::emit_enum_decl(Printer& h, const gp::EnumDescriptor* e) const {
  h.Print("enum class $name$ : std::int32_t {\n", "name", flat_name(e));
  for (int i = 0; i < e->value_count(); ++i)
    h.Print("  $value$ = $number$,\n", "value", member_name(enum_value_name(e, e->value(i))), "number",
            std::to_string(e->value(i)->number()));
  h.Print("};\n\n");
}

void FileGen::emit_enum_table(Printer& s, const gp::EnumDescriptor* e) const {
  const std::string n = flat_name(e);
  s.Print("constexpr ::tessarin::proto::EnumValueInfo $n$__values[] = {\n", "n", n);
  for (int i = 0; i < e->value_count(); ++i)
    s.Print("    {$number$, \"$value$\"},\n", "number", std::to_string(e->value(i)->number()), "value",
            enum_value_name(e, e->value(i)));
  s.Print(
      "};\n"
      "}  // namespace\n"
      "namespace info_ {\n"
      "constinit const ::tessarin::proto::EnumInfo $n$ = {\"$code$\", $n$__values, $count$};\n"
      "}  // namespace info_\n"
      "namespace {\n\n",
      "n", n, "code", upper_camel(e->name()), "count", std::to_string(e->value_count()));
}

void FileGen::emit_struct(Printer& h, const gp::Descriptor* d) const {
  const std::string n = flat_name(d);
  const bool top = d->containing_type() == nullptr;
  h.Print("struct $n$ {\n", "n", n);
  for (int i = 0; i < d->nested_type_count(); ++i)
    if (!d->nested_type(i)->options().map_entry())
      h.Print("  using $name$ = $flat$;\n", "name", d->nested_type(i)->name(), "flat", flat_name(d->nested_type(i)));
  for (int i = 0; i < d->enum_type_count(); ++i)
    h.Print("  using $name$ = $flat$;\n", "name", d->enum_type(i)->name(), "flat", flat_name(d->enum_type(i)));
  for (int i = 0; i < real_oneof_count(d); ++i) {
    const auto* o = real_oneof(d, i);
    h.Print("  using $union$ = std::variant<std::monostate", "union", upper_camel(o->name()));
    for (int j = 0; j < o->field_count(); ++j) h.Print(", $type$", "type", scalar_type(o->field(j)));
    h.Print(">;\n");
    for (int j = 0; j < o->field_count(); ++j)
      h.Print("  static constexpr std::size_t $const$ = $index$;\n", "const", alt_const(d, o->field(j)), "index",
              std::to_string(j + 1));
  }
  if (top)
    h.Print(
        "  static constexpr std::string_view kMessageName = \"$name$\";\n"
        "  static constexpr std::string_view kPackageName = \"$package$\";\n"
        "  static constexpr std::string_view kTypeUrl = \"type.googleapis.com/$full_name$\";\n",
        "name", d->name(), "package", file_->package(), "full_name", d->full_name());
  h.Print("\n");
  for (int i = 0; i < d->field_count(); ++i) {
    const auto* f = d->field(i);
    if (f->real_containing_oneof()) continue;
    h.Print("  $type$ $member${};\n", "type", field_type(f), "member", member_name(f->name()));
  }
  for (int i = 0; i < real_oneof_count(d); ++i) {
    const auto* o = real_oneof(d, i);
    h.Print("  $type$ $member${};\n", "type", upper_camel(o->name()), "member", member_name(o->name()));
  }
  h.Print(
      "\n"
      "  static const ::tessarin::proto::MessageInfo& message_info() { return $info$; }\n"
      "  std::size_t encoded_len() const { return ::tessarin::proto::encoded_len($info$, this); }\n"
      "  void encode(std::vector<std::uint8_t>& out) const { ::tessarin::proto::encode_append($info$, this, out); }\n"
      "  std::vector<std::uint8_t> encode_to_vec() const {\n"
      "    std::vector<std::uint8_t> out;\n"
      "    encode(out);\n"
      "    return out;\n"
      "  }\n"
      "  std::expected<std::size_t, ::tessarin::proto::WireEncodeError> encode_into(std::span<std::uint8_t> out) "
      "const {\n"
      "    return ::tessarin::proto::encode_into($info$, this, out);\n"
      "  }\n"
      "  std::expected<void, ::tessarin::proto::WireDecodeError> merge(std::span<const std::uint8_t> in) {\n"
      "    return ::tessarin::proto::merge($info$, this, in);\n"
      "  }\n"
      "  static std::expected<$n$, ::tessarin::proto::WireDecodeError> decode(std::span<const std::uint8_t> in) {\n"
      "    return ::tessarin::proto::decode<$n$>(in);\n"
      "  }\n"
      "  void clear() { *this = $n${}; }\n"
      "  std::string debug_text() const { return ::tessarin::proto::debug_text($info$, this); }\n"
      "  std::string to_structured(::tessarin::proto::StructuredWriteOptions o = {}) const {\n"
      "    return ::tessarin::proto::to_structured($info$, this, o);\n"
      "  }\n"
      "  static std::expected<$n$, ::tessarin::proto::StructuredError> from_structured(std::string_view json) {\n"
      "    return ::tessarin::proto::from_structured<$n$>(json);\n"
      "  }\n",
      "n", n, "info", "info_::" + n);
  if (top) {
    if (!has_member_named(d, "message_name"))
      h.Print("  std::string_view message_name() const { return kMessageName; }\n");
    if (!has_member_named(d, "package_name"))
      h.Print("  std::string_view package_name() const { return kPackageName; }\n");
    if (!has_member_named(d, "type_url")) h.Print("  std::string_view type_url() const { return kTypeUrl; }\n");
    if (!has_member_named(d, "encode_to_bytes"))
      h.Print("  std::vector<std::uint8_t> encode_to_bytes() const { return encode_to_vec(); }\n");
  }
  h.Print("  bool operator==(const $n$&) const = default;\n};\n\n", "n", n);
}

// One FieldInfo initializer; alt_index > 0 for a oneof alternative, which the
// runtime reaches through its oneof.
void FileGen::emit_field_info(Printer& s, const gp::Descriptor* d, const gp::FieldDescriptor* f,
                              int alt_index) const {
  const bool alt = alt_index > 0;
  const gp::FieldDescriptor* value = f;
  std::string label = "Implicit";
  std::string ops;
  if (alt) {
    label = "OneofAlt";
  } else if (f->is_map()) {
    label = "Map";
    value = f->message_type()->map_value();
    ops = "map_ops";
  } else if (f->is_repeated()) {
    label = "Repeated";
    ops = "vec_ops";
  } else if (f->message_type() || f->has_optional_keyword()) {
    label = "Optional";
    ops = "opt_ops";
  }
  s.Print("{.name = \"$name$\"", "name", f->name());
  if (alt) s.Print(", .alt_name = \"$alt_name$\"", "alt_name", upper_camel(f->name()));
  s.Print(", .number = $number$, .kind = ::tessarin::proto::Kind::$kind$, .label = ::tessarin::proto::Label::$label$",
          "number", std::to_string(f->number()), "kind", kind_of(value), "label", label);
  if (f->is_map())
    s.Print(", .key_kind = ::tessarin::proto::Kind::$kind$", "kind", kind_of(f->message_type()->map_key()));
  if (f->options().GetExtension(tessarin::secret)) s.Print(", .secret = true");
  if (f->is_repeated() && !f->is_map() && !f->is_packed()) s.Print(", .packed = false");
  if (!alt)
    s.Print(", .access = +[](void* m) -> void* { return &static_cast<$n$*>(m)->$member$; }", "n", flat_name(d),
            "member", member_name(f->name()));
  if (value->message_type()) s.Print(", .message = &$info$", "info", info_ref(value->message_type()));
  if (value->enum_type()) s.Print(", .enum_info = &$info$", "info", info_ref(value->enum_type()));
  if (!ops.empty()) s.Print(", .ops = &::tessarin::proto::$ops$<$type$>", "ops", ops, "type", field_type(f));
  if (alt) s.Print(", .alt_index = $index$", "index", std::to_string(alt_index));
  s.Print("}");
}

void FileGen::emit_tables(Printer& s, const gp::Descriptor* d) const {
  const std::string n = flat_name(d);
  // Members: regular fields in declaration order, then oneofs.
  std::vector<const gp::FieldDescriptor*> fields;
  for (int i = 0; i < d->field_count(); ++i)
    if (!d->field(i)->real_containing_oneof()) fields.push_back(d->field(i));
  const int oneofs = real_oneof_count(d);
  const std::size_t member_count = fields.size() + static_cast<std::size_t>(oneofs);

  std::vector<std::pair<std::uint32_t, std::size_t>> first_number;  // (lowest number, member index)
  std::vector<std::tuple<std::uint32_t, std::size_t, int>> numbers;  // (number, member, alternative)
  for (std::size_t i = 0; i < fields.size(); ++i) {
    first_number.emplace_back(fields[i]->number(), i);
    numbers.emplace_back(fields[i]->number(), i, 0);
  }
  for (int i = 0; i < oneofs; ++i) {
    const auto* o = real_oneof(d, i);
    const std::size_t idx = fields.size() + static_cast<std::size_t>(i);
    std::uint32_t lowest = UINT32_MAX;
    s.Print("constexpr ::tessarin::proto::FieldInfo $n$__alts_$oneof$[] = {\n", "n", n, "oneof", o->name());
    for (int j = 0; j < o->field_count(); ++j) {
      s.Print("    ");
      emit_field_info(s, d, o->field(j), j + 1);
      s.Print(",\n");
      lowest = std::min<std::uint32_t>(lowest, o->field(j)->number());
      numbers.emplace_back(o->field(j)->number(), idx, j + 1);
    }
    s.Print("};\n");
    first_number.emplace_back(lowest, idx);
  }
  std::sort(first_number.begin(), first_number.end());
  std::sort(numbers.begin(), numbers.end());

  if (member_count > 0) {
    s.Print("constexpr ::tessarin::proto::FieldInfo $n$__members[] = {\n", "n", n);
    for (const auto* f : fields) {
      s.Print("    ");
      emit_field_info(s, d, f, 0);
      s.Print(",\n");
    }
    for (int i = 0; i < oneofs; ++i) {
      const auto* o = real_oneof(d, i);
      s.Print(
          "    {.name = \"$oneof$\", .label = ::tessarin::proto::Label::Oneof, .access = +[](void* m) -> void* { "
          "return &static_cast<$n$*>(m)->$member$; }, .ops = &::tessarin::proto::variant_ops<$n$::$union$>, "
          ".alts = $n$__alts_$oneof$, .alt_count = $count$, .union_name = \"$union$\"},\n",
          "oneof", o->name(), "n", n, "member", member_name(o->name()), "union", upper_camel(o->name()), "count",
          std::to_string(o->field_count()));
    }
    s.Print("};\nconstexpr std::uint16_t $n$__wire[] = {", "n", n);
    for (const auto& [number, idx] : first_number) s.Print("$idx$, ", "idx", std::to_string(idx));
    s.Print("};\nconstexpr ::tessarin::proto::NumberIndex $n$__numbers[] = {\n", "n", n);
    for (const auto& [number, idx, alt] : numbers)
      s.Print("    {$number$, $idx$, $alt$},\n", "number", std::to_string(number), "idx", std::to_string(idx), "alt",
              std::to_string(alt));
    s.Print("};\n");
  }
  const bool top = d->containing_type() == nullptr;
  const std::string tables = member_count > 0 ? n : std::string();
  s.Print(
      "}  // namespace\n"
      "namespace info_ {\n"
      "constinit const ::tessarin::proto::MessageInfo $n$ = {\n"
      "    .message_name = \"$name$\",\n"
      "    .code_name = \"$code$\",\n"
      "    .package_name = \"$package$\",\n"
      "    .type_url = \"$type_url$\",\n"
      "    .members = $members$,\n"
      "    .member_count = $member_count$,\n"
      "    .wire_order = $wire$,\n"
      "    .numbers = $numbers$,\n"
      "    .number_count = $number_count$,\n"
      "    .ops = &::tessarin::proto::message_ops<$qualified$>,\n"
      "    .debug_format = ::tessarin::proto::DebugFormat::$debug_format$,\n"
      "    .default_fill = $default_fill$,\n"
      "    .well_known = ::tessarin::proto::WellKnown::$well_known$,\n"
      "};\n"
      "}  // namespace info_\n"
      "namespace {\n\n",
      "n", n, "name", d->name(), "code", upper_camel(d->name()), "package", file_->package(), "type_url",
      top ? "type.googleapis.com/" + d->full_name() : "", "members", member_count ? n + "__members" : "nullptr",
      "member_count", std::to_string(member_count), "wire", member_count ? n + "__wire" : "nullptr", "numbers",
      member_count ? n + "__numbers" : "nullptr", "number_count", std::to_string(numbers.size()), "qualified",
      qualified(d), "debug_format", debug_format_name(d->options().GetExtension(tessarin::debug_format)),
      "default_fill", d->options().GetExtension(tessarin::default_fill) ? "true" : "false", "well_known",
      well_known(d));
}

void FileGen::emit_service(Printer& h, Printer& s, const gp::ServiceDescriptor* sv) const {
  const std::string count = std::to_string(sv->method_count());
  h.Print(
      "struct $name$ {\n"
      "  static constexpr std::string_view kName = \"$name$\";\n"
      "  static constexpr std::string_view kPackage = \"$package$\";\n",
      "name", sv->name(), "package", file_->package());
  for (int i = 0; i < sv->method_count(); ++i) {
    const auto* m = sv->method(i);
    h.Print(
        "  struct $name$ {\n"
        "    static constexpr std::uint32_t kIndex = $index$;\n"
        "    static constexpr std::string_view kName = \"$name$\";\n"
        "    static constexpr std::string_view kRpcName = \"$rpc_name$\";\n"
        "    using Request = $request$;\n"
        "    using Response = $response$;\n"
        "    static constexpr bool kAnswerWithSecrets = $with_secrets$;\n"
        "    // Runs the method's handler: the member of `impl` named kRpcName.\n"
        "    template <class Impl, class... A>\n"
        "    static auto invoke(Impl& impl, A&&... a) -> decltype(impl.$handler$(std::forward<A>(a)...)) {\n"
        "      return impl.$handler$(std::forward<A>(a)...);\n"
        "    }\n"
        "  };\n",
        "name", m->name(), "index", std::to_string(i + 1), "rpc_name", snake_case(m->name()), "request",
        qualified(m->input_type()), "response", qualified(m->output_type()), "with_secrets",
        m->options().GetExtension(tessarin::answer_with_secrets) ? "true" : "false", "handler",
        member_name(snake_case(m->name())));
  }
  h.Print("  using Methods = std::tuple<");
  for (int i = 0; i < sv->method_count(); ++i) h.Print(i ? ", $name$" : "$name$", "name", sv->method(i)->name());
  h.Print(
      ">;\n"
      "  // By index - 1: declared names and the snake_case names the RPC layer uses.\n"
      "  static constexpr std::array<std::string_view, $count$> kMethodNames = {",
      "count", count);
  for (int i = 0; i < sv->method_count(); ++i)
    h.Print(i ? ", \"$name$\"" : "\"$name$\"", "name", sv->method(i)->name());
  h.Print("};\n  static constexpr std::array<std::string_view, $count$> kRpcNames = {", "count", count);
  for (int i = 0; i < sv->method_count(); ++i)
    h.Print(i ? ", \"$name$\"" : "\"$name$\"", "name", snake_case(sv->method(i)->name()));
  h.Print(
      "};\n"
      "  // snake_case name of a 1-based method index; empty when out of range.\n"
      "  static constexpr std::string_view rpc_name(std::uint32_t index) {\n"
      "    return index >= 1 && index <= kRpcNames.size() ? kRpcNames[index - 1] : std::string_view{};\n"
      "  }\n"
      "  // 1-based index of the method called `name` (snake_case or declared name,\n"
      "  // compared exactly); 0 when none matches.\n"
      "  static constexpr std::uint32_t find_method(std::string_view name) {\n"
      "    for (std::size_t i = 0; i < kRpcNames.size(); ++i)\n"
      "      if (kRpcNames[i] == name || kMethodNames[i] == name) return static_cast<std::uint32_t>(i + 1);\n"
      "    return 0;\n"
      "  }\n"
      "  // f(M{}) for the method M of 1-based `index`; none() for any other index.\n"
      "  template <class F, class G>\n"
      "  static constexpr decltype(auto) with_method(std::uint32_t index, [[maybe_unused]] F&& f, G&& none) {\n"
      "    switch (index) {\n");
  for (int i = 0; i < sv->method_count(); ++i)
    h.Print("      case $index$: return f($name${});\n", "index", std::to_string(i + 1), "name", sv->method(i)->name());
  h.Print(
      "      default: return none();\n"
      "    }\n"
      "  }\n"
      "  static const ::tessarin::proto::ServiceInfo& service_info();\n"
      "};\n\n");

  s.Print("constexpr ::tessarin::proto::MethodInfo $name$__methods[] = {\n", "name", sv->name());
  for (int i = 0; i < sv->method_count(); ++i) {
    const auto* m = sv->method(i);
    s.Print("    {\"$name$\", $index$, &$request$, &$response$},\n", "name", m->name(), "index", std::to_string(i + 1),
            "request", info_ref(m->input_type()), "response", info_ref(m->output_type()));
  }
  s.Print(
      "};\n"
      "constinit const ::tessarin::proto::ServiceInfo $name$__info = {\"$name$\", \"$package$\", $methods$, $count$};\n"
      "}  // namespace\n"
      "const ::tessarin::proto::ServiceInfo& $name$::service_info() { return $name$__info; }\n"
      "namespace {\n\n",
      "name", sv->name(), "package", file_->package(), "methods",
      sv->method_count() ? sv->name() + "__methods" : "nullptr", "count", count);
}

// Registration of the file's top-level messages (and of its imports first).
void FileGen::emit_registration(Printer& h, Printer& s) const {
  const std::string fn = register_fn(file_);
  h.Print(
      "namespace tessarin::pb {\n"
      "// Adds every top-level message of $file$ (and of its imports and the\n"
      "// well-known types) to both registries; idempotent.\n"
      "void $fn$();\n"
      "}  // namespace tessarin::pb\n",
      "file", file_->name(), "fn", fn);
  s.Print("namespace tessarin::pb {\n");
  for (int i = 0; i < file_->dependency_count(); ++i)
    if (!skip_import(file_->dependency(i))) s.Print("void $fn$();\n", "fn", register_fn(file_->dependency(i)));
  s.Print("void $fn$() {\n  static std::once_flag once;\n  std::call_once(once, [] {\n", "fn", fn);
  // Any values may hold a well-known type whatever this file imports.
  if (file_->package() != "google.protobuf") s.Print("    ::tessarin::proto::register_well_known_types();\n");
  for (int i = 0; i < file_->dependency_count(); ++i)
    if (!skip_import(file_->dependency(i))) s.Print("    $fn$();\n", "fn", register_fn(file_->dependency(i)));
  for (auto* d : messages_)
    if (!d->containing_type()) s.Print("    ::tessarin::proto::register_message($info$);\n", "info", info_ref(d));
  s.Print("  });\n}\n}  // namespace tessarin::pb\n");
  // Registered before main runs: a program finds by type URL every message
  // whose file it links, without a call of its own.
  s.Print(
      "namespace {\n"
      "[[maybe_unused]] const bool $fn$_at_start = (::tessarin::pb::$fn$(), true);\n"
      "}  // namespace\n",
      "fn", fn);
}

void FileGen::emit(Printer& h, Printer& s) const {
  const std::string ns = ns_of(file_);
  h.Print(
      "// Generated by protoc-gen-tessarin from $file$. Do not edit.\n"
      "#pragma once\n\n"
      "#include <array>\n"
      "#include <tuple>\n"
      "#include <utility>\n\n"
      "#include \"proto/message.h\"\n",
      "file", file_->name());
  for (int i = 0; i < file_->dependency_count(); ++i)
    if (!skip_import(file_->dependency(i)))
      h.Print("#include \"pb/$stem$.pb.h\"\n", "stem", path_stem(file_->dependency(i)->name()));
  h.Print("\nnamespace $ns$ {\n\n", "ns", ns);
  for (auto* d : messages_) h.Print("struct $name$;\n", "name", flat_name(d));
  h.Print("\nnamespace info_ {\n");
  for (auto* d : messages_) h.Print("extern const ::tessarin::proto::MessageInfo $name$;\n", "name", flat_name(d));
  for (auto* e : enums_) h.Print("extern const ::tessarin::proto::EnumInfo $name$;\n", "name", flat_name(e));
  h.Print("}  // namespace info_\n\n");
  for (auto* e : enums_) emit_enum_decl(h, e);
  for (auto* d : messages_) emit_struct(h, d);

  s.Print(
      "// Generated by protoc-gen-tessarin from $file$. Do not edit.\n"
      "#include \"pb/$stem$.pb.h\"\n\n"
      "#include <mutex>\n\n"
      "namespace $ns$ {\n"
      "namespace {\n\n",
      "file", file_->name(), "stem", path_stem(file_->name()), "ns", ns);
  for (auto* e : enums_) emit_enum_table(s, e);
  for (auto* d : messages_) emit_tables(s, d);
  // Service structs follow the messages; the header's namespace closes after them.
  for (int i = 0; i < file_->service_count(); ++i) emit_service(h, s, file_->service(i));
  h.Print("}  // namespace $ns$\n\n", "ns", ns);
  s.Print("}  // namespace\n}  // namespace $ns$\n\n", "ns", ns);

  emit_registration(h, s);
}

class Generator : public gp::compiler::CodeGenerator {
 public:
  uint64_t GetSupportedFeatures() const override { return FEATURE_PROTO3_OPTIONAL; }

  bool Generate(const gp::FileDescriptor* file, const std::string&, gp::compiler::GeneratorContext* ctx,
                std::string* error) const override {
    FileGen g(file);
    if (!g.prepare(error)) return false;
    const std::string stem = "pb/" + path_stem(file->name());
    std::unique_ptr<gp::io::ZeroCopyOutputStream> header(ctx->Open(stem + ".pb.h"));
    std::unique_ptr<gp::io::ZeroCopyOutputStream> source(ctx->Open(stem + ".pb.cc"));
    Printer h(header.get(), '$');
    Printer s(source.get(), '$');
    g.emit(h, s);
    return !h.failed() && !s.failed();
  }
};

}  // namespace

int main(int argc, char* argv[]) {
  Generator g;
  return gp::compiler::PluginMain(argc, argv, &g);
}
