#include "api/control_request.h"

#include <nlohmann/json.hpp>

namespace tessarin::api {
namespace {

// Counts nesting only; stops the parse at the first level too deep.
class DepthCheck final : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return open(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error = e.what();
    return false;
  }

  std::string error;

 private:
  bool open() {
    if (++depth_ > kMaxRequestDepth) {
      error = "nested deeper than " + std::to_string(kMaxRequestDepth) + " levels";
      return false;
    }
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  size_t depth_ = 0;
};

constexpr std::string_view kShape = "expected {\"method\": name, \"params\": value}";

}  // namespace

Result<proto::SValue> parse_json_value(std::string_view text) {
  DepthCheck check;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &check, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception& e) {
    check.error = e.what();
  }
  if (!ok) return make_error(check.error.empty() ? "invalid JSON" : check.error);
  auto v = proto::parse_structured(text);
  if (!v) return make_error(v.error().text());
  return std::move(*v);
}

Result<ControlRequest> parse_control_request(std::string_view line) {
  auto v = parse_json_value(line);
  if (!v) return std::unexpected(std::move(v.error()).context("invalid request"));
  if (v->type != proto::SValue::Type::Object) return make_error("invalid request: " + std::string(kShape));
  ControlRequest req;
  req.params.type = proto::SValue::Type::Object;
  bool have_method = false;
  for (size_t i = 0; i < v->keys.size(); ++i) {
    auto& item = v->items[i];
    if (v->keys[i] == "method") {
      if (item.type != proto::SValue::Type::String) return make_error("invalid request: " + std::string(kShape));
      req.method = std::move(item.s);
      have_method = true;
    } else if (v->keys[i] == "params") {
      req.params = std::move(item);
    }
  }
  if (!have_method) return make_error("invalid request: " + std::string(kShape));
  return req;
}

}  // namespace tessarin::api
