// protoc plugin: turns .proto files into plain C++ structs with field tables
// for the runtime in src/proto. See README.md for what it emits.
#include <google/protobuf/compiler/code_generator.h>
#include <google/protobuf/compiler/plugin.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream.h>
#include <google/protobuf/unknown_field_set.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace gp = google::protobuf;

namespace {

// Custom option numbers, as declared in proto/tessarin/options.proto.
constexpr int kOptSecret = 50100;
constexpr int kOptDebugFormat = 50110;
constexpr int kOptDefaultFill = 50111;
constexpr int kOptValuePrefix = 50120;


// Synthetic oneofs (proto3 optional) always follow the real ones.
int real_oneof_count(const gp::Descriptor* d) {
  int n = 0;
  for (int i = 0; i < d->oneof_decl_count(); ++i)
    if (!d->oneof_decl(i)->is_synthetic()) ++n;
  return n;
}
const gp::OneofDescriptor* real_oneof(const gp::Descriptor* d, int i) { return d->oneof_decl(i); }

const gp::UnknownField* find_option(const gp::Message& opts, int number) {
  const gp::UnknownFieldSet& ufs = opts.GetReflection()->GetUnknownFields(opts);
  const gp::UnknownField* found = nullptr;
  for (int i = 0; i < ufs.field_count(); ++i)
    if (ufs.field(i).number() == number) found = &ufs.field(i);
  return found;
}
uint64_t varint_option(const gp::Message& opts, int number) {
  const auto* f = find_option(opts, number);
  return f && f->type() == gp::UnknownField::TYPE_VARINT ? f->varint() : 0;
}
std::string string_option(const gp::Message& opts, int number) {
  const auto* f = find_option(opts, number);
  return f && f->type() == gp::UnknownField::TYPE_LENGTH_DELIMITED ? f->length_delimited() : std::string();
}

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

std::string quote(const std::string& s) { return "\"" + s + "\""; }

class Generator : public gp::compiler::CodeGenerator {
 public:
  uint64_t GetSupportedFeatures() const override { return FEATURE_PROTO3_OPTIONAL; }

  bool Generate(const gp::FileDescriptor* file, const std::string&, gp::compiler::GeneratorContext* ctx,
                std::string* error) const override {
    FileGen g{file, error, {}, {}, {}, {}, {}};
    if (!g.run()) return false;
    write(ctx, "pb/" + path_stem(file->name()) + ".pb.h", g.header.str());
    write(ctx, "pb/" + path_stem(file->name()) + ".pb.cc", g.source.str());
    return true;
  }

 private:
  static void write(gp::compiler::GeneratorContext* ctx, const std::string& name, const std::string& text) {
    std::unique_ptr<gp::io::ZeroCopyOutputStream> out(ctx->Open(name));
    gp::io::CodedOutputStream cos(out.get());
    cos.WriteRaw(text.data(), static_cast<int>(text.size()));
  }

  struct FileGen {
    const gp::FileDescriptor* file;
    std::string* error;
    std::ostringstream header{}, source{};
    std::vector<const gp::Descriptor*> messages{};  // emission order
    std::vector<const gp::EnumDescriptor*> enums{};
    std::set<const gp::FieldDescriptor*> boxed{};

    bool run();
    void collect(const gp::Descriptor* d, std::vector<const gp::Descriptor*>& all);
    void order(const std::vector<const gp::Descriptor*>& all);
    std::string field_type(const gp::FieldDescriptor* f) const;
    void emit_enum_decl(const gp::EnumDescriptor* e);
    void emit_struct(const gp::Descriptor* d);
    void emit_tables(const gp::Descriptor* d);
    void emit_enum_table(const gp::EnumDescriptor* e);
    void emit_service(const gp::ServiceDescriptor* s);
    std::string field_info(const gp::Descriptor* d, const gp::FieldDescriptor* f, bool alt, int alt_index) const;
  };
};

void Generator::FileGen::collect(const gp::Descriptor* d, std::vector<const gp::Descriptor*>& all) {
  if (d->options().map_entry()) return;
  all.push_back(d);
  for (int i = 0; i < d->enum_type_count(); ++i) enums.push_back(d->enum_type(i));
  for (int i = 0; i < d->nested_type_count(); ++i) collect(d->nested_type(i), all);
}

// Messages that hold another by value (optional, oneof) come after it; an edge
// that closes a cycle is held in a Box instead.
void Generator::FileGen::order(const std::vector<const gp::Descriptor*>& all) {
  std::map<const gp::Descriptor*, int> state;  // 1 visiting, 2 done
  std::function<void(const gp::Descriptor*)> visit = [&](const gp::Descriptor* d) {
    state[d] = 1;
    for (int i = 0; i < d->field_count(); ++i) {
      const auto* f = d->field(i);
      const gp::Descriptor* dep = nullptr;
      // Vectors and maps may name a type that is not complete yet.
      if (f->message_type() && !f->is_repeated()) dep = f->message_type();
      if (!dep || dep->file() != file || dep->options().map_entry()) continue;
      if (state[dep] == 1) {
        if (!f->is_map()) boxed.insert(f);
        continue;
      }
      if (state[dep] == 0) visit(dep);
    }
    state[d] = 2;
    messages.push_back(d);
  };
  for (auto* d : all)
    if (state[d] == 0) visit(d);
}

std::string Generator::FileGen::field_type(const gp::FieldDescriptor* f) const {
  if (f->is_map()) {
    const auto* e = f->message_type();
    return "std::map<" + scalar_type(e->map_key()) + ", " + scalar_type(e->map_value()) + ">";
  }
  std::string t = scalar_type(f);
  if (f->is_repeated()) return "std::vector<" + t + ">";
  if (f->real_containing_oneof()) return t;
  if (f->message_type() || f->has_optional_keyword()) {
    if (boxed.count(f)) return "::tessarin::proto::Box<" + t + ">";
    return "std::optional<" + t + ">";
  }
  return t;
}

std::string enum_value_name(const gp::EnumDescriptor* e, const gp::EnumValueDescriptor* v) {
  std::string prefix = string_option(e->options(), kOptValuePrefix);
  std::string n = v->name();
  if (!prefix.empty() && n.rfind(prefix, 0) == 0 && n.size() > prefix.size()) n = n.substr(prefix.size());
  return upper_camel(n);
}

void Generator::FileGen::emit_enum_decl(const gp::EnumDescriptor* e) {
  header << "enum class " << flat_name(e) << " : std::int32_t {\n";
  for (int i = 0; i < e->value_count(); ++i) {
    auto n = enum_value_name(e, e->value(i));
    header << "  " << (kReserved.count(n) ? n + "_" : n) << " = " << e->value(i)->number() << ",\n";
  }
  header << "};\n\n";
}

void Generator::FileGen::emit_enum_table(const gp::EnumDescriptor* e) {
  std::string n = flat_name(e);
  source << "constexpr ::tessarin::proto::EnumValueInfo " << n << "__values[] = {\n";
  for (int i = 0; i < e->value_count(); ++i)
    source << "    {" << e->value(i)->number() << ", " << quote(enum_value_name(e, e->value(i))) << "},\n";
  source << "};\n";
  source << "}  // namespace\nnamespace info_ {\nconstinit const ::tessarin::proto::EnumInfo " << n << " = {"
         << quote(upper_camel(e->name())) << ", " << n << "__values, " << e->value_count()
         << "};\n}  // namespace info_\nnamespace {\n\n";
}

struct OneofAlt {
  std::string cpp_const;
};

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

void Generator::FileGen::emit_struct(const gp::Descriptor* d) {
  const std::string n = flat_name(d);
  const bool top = d->containing_type() == nullptr;
  header << "struct " << n << " {\n";
  for (int i = 0; i < d->nested_type_count(); ++i)
    if (!d->nested_type(i)->options().map_entry())
      header << "  using " << d->nested_type(i)->name() << " = " << flat_name(d->nested_type(i)) << ";\n";
  for (int i = 0; i < d->enum_type_count(); ++i)
    header << "  using " << d->enum_type(i)->name() << " = " << flat_name(d->enum_type(i)) << ";\n";
  for (int i = 0; i < real_oneof_count(d); ++i) {
    const auto* o = real_oneof(d, i);
    header << "  using " << upper_camel(o->name()) << " = std::variant<std::monostate";
    for (int j = 0; j < o->field_count(); ++j) header << ", " << scalar_type(o->field(j));
    header << ">;\n";
    for (int j = 0; j < o->field_count(); ++j)
      header << "  static constexpr std::size_t " << alt_const(d, o->field(j)) << " = " << j + 1 << ";\n";
  }
  if (top) {
    header << "  static constexpr std::string_view kMessageName = " << quote(d->name()) << ";\n"
           << "  static constexpr std::string_view kPackageName = " << quote(file->package()) << ";\n"
           << "  static constexpr std::string_view kTypeUrl = "
           << quote("type.googleapis.com/" + d->full_name()) << ";\n";
  }
  header << "\n";
  for (int i = 0; i < d->field_count(); ++i) {
    const auto* f = d->field(i);
    if (f->real_containing_oneof()) continue;
    header << "  " << field_type(f) << " " << member_name(f->name()) << "{};\n";
  }
  for (int i = 0; i < real_oneof_count(d); ++i) {
    const auto* o = real_oneof(d, i);
    header << "  " << upper_camel(o->name()) << " " << member_name(o->name()) << "{};\n";
  }
  const std::string info = "info_::" + n;
  header << "\n"
         << "  static const ::tessarin::proto::MessageInfo& message_info() { return " << info << "; }\n"
         << "  std::size_t encoded_len() const { return ::tessarin::proto::encoded_len(" << info << ", this); }\n"
         << "  void encode(std::vector<std::uint8_t>& out) const { ::tessarin::proto::encode_append(" << info
         << ", this, out); }\n"
         << "  std::vector<std::uint8_t> encode_to_vec() const {\n"
         << "    std::vector<std::uint8_t> out;\n    encode(out);\n    return out;\n  }\n"
         << "  std::expected<std::size_t, ::tessarin::proto::WireEncodeError> encode_into(std::span<std::uint8_t> "
            "out) const {\n"
         << "    return ::tessarin::proto::encode_into(" << info << ", this, out);\n  }\n"
         << "  std::expected<void, ::tessarin::proto::WireDecodeError> merge(std::span<const std::uint8_t> in) {\n"
         << "    return ::tessarin::proto::merge(" << info << ", this, in);\n  }\n"
         << "  static std::expected<" << n
         << ", ::tessarin::proto::WireDecodeError> decode(std::span<const std::uint8_t> in) {\n"
         << "    return ::tessarin::proto::decode<" << n << ">(in);\n  }\n"
         << "  void clear() { *this = " << n << "{}; }\n"
         << "  std::string debug_text() const { return ::tessarin::proto::debug_text(" << info << ", this); }\n"
         << "  std::string to_structured(::tessarin::proto::StructuredWriteOptions o = {}) const {\n"
         << "    return ::tessarin::proto::to_structured(" << info << ", this, o);\n  }\n"
         << "  static std::expected<" << n
         << ", ::tessarin::proto::StructuredError> from_structured(std::string_view json) {\n"
         << "    return ::tessarin::proto::from_structured<" << n << ">(json);\n  }\n";
  if (top) {
    if (!has_member_named(d, "message_name"))
      header << "  std::string_view message_name() const { return kMessageName; }\n";
    if (!has_member_named(d, "package_name"))
      header << "  std::string_view package_name() const { return kPackageName; }\n";
    if (!has_member_named(d, "type_url")) header << "  std::string_view type_url() const { return kTypeUrl; }\n";
    if (!has_member_named(d, "encode_to_bytes"))
      header << "  std::vector<std::uint8_t> encode_to_bytes() const { return encode_to_vec(); }\n";
  }
  header << "  bool operator==(const " << n << "&) const = default;\n};\n\n";
}

std::string Generator::FileGen::field_info(const gp::Descriptor* d, const gp::FieldDescriptor* f, bool alt,
                                           int alt_index) const {
  const std::string n = flat_name(d);
  std::ostringstream s;
  const gp::FieldDescriptor* value = f;
  std::string label;
  std::string ops;
  const std::string member = "static_cast<" + n + "*>(m)->" + member_name(f->name());
  if (alt) {
    label = "OneofAlt";
  } else if (f->is_map()) {
    label = "Map";
    value = f->message_type()->map_value();
    ops = "&::tessarin::proto::map_ops<" + field_type(f) + ">";
  } else if (f->is_repeated()) {
    label = "Repeated";
    ops = "&::tessarin::proto::vec_ops<" + field_type(f) + ">";
  } else if (f->message_type() || f->has_optional_keyword()) {
    label = "Optional";
    ops = "&::tessarin::proto::opt_ops<" + field_type(f) + ">";
  } else {
    label = "Implicit";
  }
  s << "{.name = " << quote(f->name());
  if (alt) s << ", .alt_name = " << quote(upper_camel(f->name()));
  s << ", .number = " << f->number() << ", .kind = ::tessarin::proto::Kind::" << kind_of(value)
    << ", .label = ::tessarin::proto::Label::" << label;
  if (f->is_map()) s << ", .key_kind = ::tessarin::proto::Kind::" << kind_of(f->message_type()->map_key());
  if (varint_option(f->options(), kOptSecret)) s << ", .secret = true";
  if (f->is_repeated() && !f->is_map() && !f->is_packed()) s << ", .packed = false";
  if (!alt) s << ", .access = +[](void* m) -> void* { return &" << member << "; }";
  if (value->message_type()) s << ", .message = &" << info_ref(value->message_type());
  if (value->enum_type()) s << ", .enum_info = &" << info_ref(value->enum_type());
  if (!ops.empty()) s << ", .ops = " << ops;
  if (alt) s << ", .alt_index = " << alt_index;
  s << "}";
  return s.str();
}

void Generator::FileGen::emit_tables(const gp::Descriptor* d) {
  const std::string n = flat_name(d);
  // Members: regular fields in declaration order, then oneofs.
  std::vector<std::string> members;
  std::vector<std::pair<uint32_t, int>> first_number;  // (lowest number, member index)
  std::vector<std::tuple<uint32_t, int, int>> numbers;
  for (int i = 0; i < d->field_count(); ++i) {
    const auto* f = d->field(i);
    if (f->real_containing_oneof()) continue;
    int idx = static_cast<int>(members.size());
    members.push_back(field_info(d, f, false, 0));
    first_number.emplace_back(f->number(), idx);
    numbers.emplace_back(f->number(), idx, 0);
  }
  for (int i = 0; i < real_oneof_count(d); ++i) {
    const auto* o = real_oneof(d, i);
    const std::string alts = n + "__alts_" + o->name();
    source << "constexpr ::tessarin::proto::FieldInfo " << alts << "[] = {\n";
    uint32_t lowest = UINT32_MAX;
    int idx = static_cast<int>(members.size());
    for (int j = 0; j < o->field_count(); ++j) {
      source << "    " << field_info(d, o->field(j), true, j + 1) << ",\n";
      lowest = std::min<uint32_t>(lowest, o->field(j)->number());
      numbers.emplace_back(o->field(j)->number(), idx, j + 1);
    }
    source << "};\n";
    std::ostringstream m;
    m << "{.name = " << quote(o->name()) << ", .label = ::tessarin::proto::Label::Oneof"
      << ", .access = +[](void* m) -> void* { return &static_cast<" << n << "*>(m)->" << member_name(o->name())
      << "; }, .ops = &::tessarin::proto::variant_ops<" << n << "::" << upper_camel(o->name()) << ">"
      << ", .alts = " << alts << ", .alt_count = " << o->field_count() << ", .union_name = "
      << quote(upper_camel(o->name())) << "}";
    members.push_back(m.str());
    first_number.emplace_back(lowest, idx);
  }
  std::sort(first_number.begin(), first_number.end());
  std::sort(numbers.begin(), numbers.end());
  if (!members.empty()) {
    source << "constexpr ::tessarin::proto::FieldInfo " << n << "__members[] = {\n";
    for (auto& m : members) source << "    " << m << ",\n";
    source << "};\nconstexpr std::uint16_t " << n << "__wire[] = {";
    for (auto& [num, idx] : first_number) source << idx << ", ";
    source << "};\nconstexpr ::tessarin::proto::NumberIndex " << n << "__numbers[] = {\n";
    for (auto& [num, idx, alt] : numbers) source << "    {" << num << ", " << idx << ", " << alt << "},\n";
    source << "};\n";
  }
  const bool top = d->containing_type() == nullptr;
  const uint64_t debug_format = varint_option(d->options(), kOptDebugFormat);
  static const char* kFormats[] = {"Fields", "Uuid", "Ipv4", "Ipv6"};
  std::string wk = "None";
  if (d->file()->package() == "google.protobuf" && d->name() == "Any") wk = "Any";
  if (d->file()->package() == "google.protobuf" && d->name() == "Timestamp") wk = "Timestamp";
  source << "}  // namespace\nnamespace info_ {\nconstinit const ::tessarin::proto::MessageInfo " << n << " = {\n"
         << "    .message_name = " << quote(d->name()) << ",\n"
         << "    .code_name = " << quote(upper_camel(d->name())) << ",\n"
         << "    .package_name = " << quote(file->package()) << ",\n"
         << "    .type_url = " << quote(top ? "type.googleapis.com/" + d->full_name() : "") << ",\n"
         << "    .members = " << (members.empty() ? "nullptr" : n + "__members") << ",\n"
         << "    .member_count = " << members.size() << ",\n"
         << "    .wire_order = " << (members.empty() ? "nullptr" : n + "__wire") << ",\n"
         << "    .numbers = " << (members.empty() ? "nullptr" : n + "__numbers") << ",\n"
         << "    .number_count = " << numbers.size() << ",\n"
         << "    .ops = &::tessarin::proto::message_ops<" << qualified(d) << ">,\n"
         << "    .debug_format = ::tessarin::proto::DebugFormat::" << kFormats[debug_format < 4 ? debug_format : 0]
         << ",\n"
         << "    .default_fill = " << (varint_option(d->options(), kOptDefaultFill) ? "true" : "false") << ",\n"
         << "    .well_known = ::tessarin::proto::WellKnown::" << wk << ",\n"
         << "};\n}  // namespace info_\nnamespace {\n\n";
}

void Generator::FileGen::emit_service(const gp::ServiceDescriptor* s) {
  header << "struct " << s->name() << " {\n"
         << "  static constexpr std::string_view kName = " << quote(s->name()) << ";\n"
         << "  static constexpr std::string_view kPackage = " << quote(file->package()) << ";\n";
  for (int i = 0; i < s->method_count(); ++i) {
    const auto* m = s->method(i);
    header << "  struct " << m->name() << " {\n"
           << "    static constexpr std::uint32_t kIndex = " << i + 1 << ";\n"
           << "    static constexpr std::string_view kName = " << quote(m->name()) << ";\n"
           << "    static constexpr std::string_view kRpcName = " << quote(snake_case(m->name())) << ";\n"
           << "    using Request = " << qualified(m->input_type()) << ";\n"
           << "    using Response = " << qualified(m->output_type()) << ";\n  };\n";
  }
  header << "  using Methods = std::tuple<";
  for (int i = 0; i < s->method_count(); ++i) header << (i ? ", " : "") << s->method(i)->name();
  header << ">;\n";
  const std::string n = std::to_string(s->method_count());
  header << "  // By index - 1: declared names and the snake_case names the RPC layer uses.\n"
         << "  static constexpr std::array<std::string_view, " << n << "> kMethodNames = {";
  for (int i = 0; i < s->method_count(); ++i) header << (i ? ", " : "") << quote(s->method(i)->name());
  header << "};\n  static constexpr std::array<std::string_view, " << n << "> kRpcNames = {";
  for (int i = 0; i < s->method_count(); ++i) header << (i ? ", " : "") << quote(snake_case(s->method(i)->name()));
  header << "};\n"
         << "  // snake_case name of a 1-based method index; empty when out of range.\n"
         << "  static constexpr std::string_view rpc_name(std::uint32_t index) {\n"
         << "    return index >= 1 && index <= kRpcNames.size() ? kRpcNames[index - 1] : std::string_view{};\n  }\n"
         << "  // 1-based index of the method called `name` (snake_case or declared name,\n"
         << "  // compared exactly); 0 when none matches.\n"
         << "  static constexpr std::uint32_t find_method(std::string_view name) {\n"
         << "    for (std::size_t i = 0; i < kRpcNames.size(); ++i)\n"
         << "      if (kRpcNames[i] == name || kMethodNames[i] == name) return static_cast<std::uint32_t>(i + 1);\n"
         << "    return 0;\n  }\n"
         << "  static const ::tessarin::proto::ServiceInfo& service_info();\n};\n\n";

  source << "constexpr ::tessarin::proto::MethodInfo " << s->name() << "__methods[] = {\n";
  for (int i = 0; i < s->method_count(); ++i) {
    const auto* m = s->method(i);
    source << "    {" << quote(m->name()) << ", " << i + 1 << ", &" << info_ref(m->input_type()) << ", &"
           << info_ref(m->output_type()) << "},\n";
  }
  source << "};\nconstinit const ::tessarin::proto::ServiceInfo " << s->name() << "__info = {"
         << quote(s->name()) << ", " << quote(file->package()) << ", "
         << (s->method_count() ? s->name() + "__methods" : "nullptr") << ", " << s->method_count() << "};\n"
         << "}  // namespace\nconst ::tessarin::proto::ServiceInfo& " << s->name()
         << "::service_info() { return " << s->name() << "__info; }\nnamespace {\n\n";
}

bool Generator::FileGen::run() {
  if (file->syntax() != gp::FileDescriptor::SYNTAX_PROTO3) {
    *error = "only proto3 files are supported";
    return false;
  }
  std::vector<const gp::Descriptor*> all;
  for (int i = 0; i < file->enum_type_count(); ++i) enums.push_back(file->enum_type(i));
  for (int i = 0; i < file->message_type_count(); ++i) collect(file->message_type(i), all);
  order(all);
  for (auto* d : all)
    for (int i = 0; i < real_oneof_count(d); ++i)
      for (int j = 0; j < real_oneof(d, i)->field_count(); ++j)
        for (auto* other : all)
          if (real_oneof(d, i)->field(j)->message_type() == other) {
            // A oneof alternative holds its value directly; a cycle through it cannot be boxed.
            bool cyclic = std::find(messages.begin(), messages.end(), other) >
                          std::find(messages.begin(), messages.end(), d);
            if (cyclic) {
              *error = "recursive oneof alternative " + real_oneof(d, i)->field(j)->full_name();
              return false;
            }
          }

  const std::string ns = ns_of(file);
  const std::string stem = path_stem(file->name());
  header << "// Generated by protoc-gen-tessarin from " << file->name() << ". Do not edit.\n#pragma once\n\n"
         << "#include <array>\n#include <tuple>\n\n#include \"proto/message.h\"\n";
  for (int i = 0; i < file->dependency_count(); ++i)
    if (!skip_import(file->dependency(i)))
      header << "#include \"pb/" << path_stem(file->dependency(i)->name()) << ".pb.h\"\n";
  header << "\nnamespace " << ns << " {\n\n";
  for (auto* d : messages) header << "struct " << flat_name(d) << ";\n";
  header << "\nnamespace info_ {\n";
  for (auto* d : messages) header << "extern const ::tessarin::proto::MessageInfo " << flat_name(d) << ";\n";
  for (auto* e : enums) header << "extern const ::tessarin::proto::EnumInfo " << flat_name(e) << ";\n";
  header << "}  // namespace info_\n\n";
  for (auto* e : enums) emit_enum_decl(e);
  for (auto* d : messages) emit_struct(d);

  source << "// Generated by protoc-gen-tessarin from " << file->name() << ". Do not edit.\n"
         << "#include \"pb/" << stem << ".pb.h\"\n\n#include <mutex>\n\nnamespace " << ns
         << " {\nnamespace {\n\n";
  for (auto* e : enums) emit_enum_table(e);
  for (auto* d : messages) emit_tables(d);
  for (int i = 0; i < file->service_count(); ++i) emit_service(file->service(i));
  for (int i = 0; i < file->service_count(); ++i) (void)0;
  source << "}  // namespace\n}  // namespace " << ns << "\n\n";
  for (int i = 0; i < file->service_count(); ++i) {
  }

  // Registration of the file's top-level messages (and of its imports first).
  header << "}  // namespace " << ns << "\n\nnamespace tessarin::pb {\n"
         << "// Adds every top-level message of " << file->name()
         << " (and of its imports and the\n// well-known types) to both registries; idempotent.\nvoid " << register_fn(file)
         << "();\n}  // namespace tessarin::pb\n";
  source << "namespace tessarin::pb {\n";
  for (int i = 0; i < file->dependency_count(); ++i)
    if (!skip_import(file->dependency(i))) source << "void " << register_fn(file->dependency(i)) << "();\n";
  source << "void " << register_fn(file) << "() {\n  static std::once_flag once;\n  std::call_once(once, [] {\n";
  // Any values may hold a well-known type whatever this file imports.
  if (file->package() != "google.protobuf") source << "    ::tessarin::proto::register_well_known_types();\n";
  for (int i = 0; i < file->dependency_count(); ++i)
    if (!skip_import(file->dependency(i))) source << "    " << register_fn(file->dependency(i)) << "();\n";
  for (auto* d : messages)
    if (!d->containing_type())
      source << "    ::tessarin::proto::register_message(" << info_ref(d) << ");\n";
  source << "  });\n}\n}  // namespace tessarin::pb\n";
  return true;
}

}  // namespace

int main(int argc, char* argv[]) {
  Generator g;
  return gp::compiler::PluginMain(argc, argv, &g);
}
