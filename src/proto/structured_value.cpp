#include "proto/structured_value.h"

#include <nlohmann/json.hpp>

#include "base/escape.h"
#include "proto/text_util.h"

namespace tessarin::proto {
namespace {

class Builder : public nlohmann::json_sax<nlohmann::json> {
 public:
  SValue root;
  std::string error;

  bool null() override { return put(SValue{}); }
  bool boolean(bool v) override {
    SValue s;
    s.type = SValue::Type::Bool;
    s.b = v;
    return put(std::move(s));
  }
  bool number_integer(number_integer_t v) override {
    SValue s;
    if (v < 0) {
      s.type = SValue::Type::Negative;
      s.i = v;
    } else {
      s.type = SValue::Type::Unsigned;
      s.u = static_cast<std::uint64_t>(v);
    }
    return put(std::move(s));
  }
  bool number_unsigned(number_unsigned_t v) override {
    SValue s;
    s.type = SValue::Type::Unsigned;
    s.u = v;
    return put(std::move(s));
  }
  bool number_float(number_float_t v, const string_t&) override {
    SValue s;
    s.type = SValue::Type::Float;
    s.d = v;
    return put(std::move(s));
  }
  bool string(string_t& v) override {
    SValue s;
    s.type = SValue::Type::String;
    s.s = std::move(v);
    return put(std::move(s));
  }
  bool binary(binary_t&) override { return put(SValue{}); }
  bool start_object(std::size_t) override { return open(SValue::Type::Object); }
  bool key(string_t& k) override {
    stack_.back()->keys.push_back(std::move(k));
    stack_.back()->items.emplace_back();
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(SValue::Type::Array); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error = ex.what();
    return false;
  }

 private:
  std::vector<SValue*> stack_;
  bool have_root_ = false;

  SValue* slot() {
    if (stack_.empty()) {
      have_root_ = true;
      return &root;
    }
    SValue* top = stack_.back();
    if (top->type == SValue::Type::Array) return &top->items.emplace_back();
    return &top->items.back();
  }
  bool put(SValue v) {
    *slot() = std::move(v);
    return true;
  }
  bool open(SValue::Type t) {
    if (stack_.size() >= kStructuredDepthLimit) {
      error = "recursion limit exceeded";
      return false;
    }
    SValue* s = slot();
    s->type = t;
    stack_.push_back(s);
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }
};

}  // namespace

std::expected<SValue, StructuredError> parse_structured(std::string_view json) {
  Builder b;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(json.begin(), json.end(), &b, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception& e) {
    b.error = e.what();
  }
  if (!ok) return std::unexpected(StructuredError{b.error.empty() ? "invalid JSON" : b.error});
  return std::move(b.root);
}

std::string describe(const SValue& v) {
  switch (v.type) {
    case SValue::Type::Null: return "null";
    case SValue::Type::Bool: return v.b ? "boolean `true`" : "boolean `false`";
    case SValue::Type::Negative: return "integer `" + std::to_string(v.i) + "`";
    case SValue::Type::Unsigned: return "integer `" + std::to_string(v.u) + "`";
    case SValue::Type::Float: {
      std::string s = "floating point `";
      text::append_float(s, v.d, false);
      return s + "`";
    }
    case SValue::Type::String: {
      std::string s = "string ";
      append_quoted(s, v.s, EscapeStyle::Debug);
      return s;
    }
    case SValue::Type::Array: return "sequence";
    case SValue::Type::Object: return "map";
  }
  return "value";
}

}  // namespace tessarin::proto
