#include <algorithm>

#include "base/stable_sort.h"
#include "config/toml_read_detail.h"

#include "base/escape.h"
#include "config/value_forms.h"
#include "config/key_suggestion.h"

namespace tessarin::config::detail {

std::unexpected<ReadFailure> fail(const toml::node& at, const std::string& path, std::string message) {
  const auto& begin = at.source().begin;
  return std::unexpected(ReadFailure{std::move(message), begin.line, begin.column, path});
}

bool is_datetime(const toml::node& node) { return node.is_date() || node.is_time() || node.is_date_time(); }

namespace {

std::string format_float(double d) {
  std::string s = fmt::format("{}", d);
  if (s.find_first_of(".eni") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

std::string describe(const toml::node& node, bool secret) {
  auto value = [&](std::string shown) { return secret ? std::string("<redacted>") : std::move(shown); };
  if (const auto* s = node.as_string()) return "string " + value(quoted(s->get(), EscapeStyle::ConfigDebug));
  if (const auto* i = node.as_integer()) return "integer " + value(fmt::format("`{}`", i->get()));
  if (const auto* f = node.as_floating_point()) return "floating point " + value("`" + format_float(f->get()) + "`");
  if (const auto* b = node.as_boolean()) return "boolean " + value(fmt::format("`{}`", b->get()));
  if (node.is_array()) return "sequence";
  return "map";  // tables and date-times
}

std::unexpected<ReadFailure> invalid_type(const toml::node& at, const std::string& path, std::string_view expected,
                                          bool secret) {
  return fail(at, path, fmt::format("invalid type: {}, expected {}", describe(at, secret), expected));
}

std::string child_path(const std::string& path, std::string_view key) {
  if (path.empty()) return std::string(key);
  return path + "." + std::string(key);
}

std::string index_path(const std::string& path, size_t index) { return fmt::format("{}[{}]", path, index); }

std::vector<std::pair<std::string_view, const toml::node*>> entries_in_order(const toml::table& table) {
  std::vector<std::pair<std::string_view, const toml::node*>> out;
  out.reserve(table.size());
  for (auto&& [key, node] : table) out.emplace_back(key.str(), &node);
  tessarin::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    const auto& pa = a.second->source().begin;
    const auto& pb = b.second->source().begin;
    return std::pair(pa.line, pa.column) < std::pair(pb.line, pb.column);
  });
  return out;
}

Rd<std::string> read_string(const toml::node& n, const std::string& path, bool secret) {
  const auto* s = n.as_string();
  if (!s) return invalid_type(n, path, "a string", secret);
  return s->get();
}

Rd<bool> read_bool(const toml::node& n, const std::string& path) {
  const auto* b = n.as_boolean();
  if (!b) return invalid_type(n, path, "a boolean");
  return b->get();
}

Rd<std::vector<std::string>> read_string_list(const toml::node& n, const std::string& path) {
  return read_list<std::string>(n, path, [](const toml::node& el, const std::string& p) { return read_string(el, p); });
}

thread_local std::vector<UnknownKey>* unknown_keys_sink = nullptr;

namespace {

void note_unknown_key(const std::string& path, std::string_view key, std::span<FieldRule> fields) {
  if (!unknown_keys_sink) return;
  std::vector<std::string_view> names;
  names.reserve(fields.size());
  for (const auto& f : fields) names.push_back(f.name);
  unknown_keys_sink->push_back({child_path(path, key), std::string(closest_key(key, names))});
}

}  // namespace

Rd<void> read_record(const toml::node& n, const std::string& path, const RecordShape& shape,
                     std::span<FieldRule> fields) {
  std::vector<bool> seen(fields.size(), false);
  if (const auto* arr = n.as_array()) {
    const size_t count = std::min(arr->size(), fields.size());
    for (size_t i = 0; i < count; ++i) {
      if (auto r = fields[i].read(*arr->get(i), index_path(path, i)); !r) return r;
      seen[i] = true;
    }
    if (arr->size() < shape.min_array_elements) {
      return fail(n, path,
                  fmt::format("invalid length {}, expected struct {} with {} element{}", arr->size(), shape.name,
                              shape.min_array_elements, shape.min_array_elements == 1 ? "" : "s"));
    }
    return {};
  }
  if (const auto* table = n.as_table()) {
    for (const auto& [key, value] : entries_in_order(*table)) {
      bool known = false;
      for (size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].name != key) continue;
        if (auto r = fields[i].read(*value, child_path(path, key)); !r) return r;
        seen[i] = known = true;
        break;
      }
      if (!known) note_unknown_key(path, key, fields);
    }
  } else if (!is_datetime(n)) {
    return invalid_type(n, path, fmt::format("struct {}", shape.name));
  }
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !seen[i]) return fail(n, path, fmt::format("missing field `{}`", fields[i].name));
  }
  return {};
}

}  // namespace tessarin::config::detail
