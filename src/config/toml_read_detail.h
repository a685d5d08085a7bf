// Internal to the TOML reader: the failure value, value readers and the
// generic record reader shared by the top-level, record and ACL readers.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "pb/acl.pb.h"

namespace tessarin::config::detail {

// A refused value: the message, and where it sits. Never holds document text
// beyond the offending value's own description.
struct ReadFailure {
  std::string message;
  uint32_t line = 0;
  uint32_t column = 0;
  std::string path;
};

template <class T>
using Rd = std::expected<T, ReadFailure>;

// Refuses a document that is no UTF-8 or holds non-ASCII characters outside
// strings and comments; toml++ must not see either.
std::optional<ReadFailure> check_toml_text(std::string_view text);

std::unexpected<ReadFailure> fail(const toml::node& at, const std::string& path, std::string message);

// How the found value is named in an invalid-type message. Secret places give
// the kind only.
std::string describe(const toml::node& node, bool secret = false);
std::unexpected<ReadFailure> invalid_type(const toml::node& at, const std::string& path, std::string_view expected,
                                          bool secret = false);

std::string child_path(const std::string& path, std::string_view key);
std::string index_path(const std::string& path, size_t index);

// The table's entries in document order (toml++ keeps them sorted by key).
std::vector<std::pair<std::string_view, const toml::node*>> entries_in_order(const toml::table& table);

bool is_datetime(const toml::node& node);

Rd<std::string> read_string(const toml::node& n, const std::string& path, bool secret = false);
Rd<bool> read_bool(const toml::node& n, const std::string& path);
Rd<std::vector<std::string>> read_string_list(const toml::node& n, const std::string& path);

// An integer within T's range; `type_name` is what a refusal expects.
template <class T>
Rd<T> read_int(const toml::node& n, const std::string& path, std::string_view type_name) {
  const auto* i = n.as_integer();
  if (!i) return invalid_type(n, path, type_name);
  const int64_t v = i->get();
  const bool below = v < static_cast<int64_t>(std::numeric_limits<T>::min());
  const bool above = v > 0 && static_cast<uint64_t>(v) > static_cast<uint64_t>(std::numeric_limits<T>::max());
  if (below || above) {
    return fail(n, path, fmt::format("invalid value: integer `{}`, expected {}", v, type_name));
  }
  return static_cast<T>(v);
}

// Each element of an array by `read_one`; anything else expects "a sequence".
template <class T, class F>
Rd<std::vector<T>> read_list(const toml::node& n, const std::string& path, F&& read_one) {
  const auto* arr = n.as_array();
  if (!arr) return invalid_type(n, path, "a sequence");
  std::vector<T> out;
  out.reserve(arr->size());
  for (size_t i = 0; i < arr->size(); ++i) {
    auto v = read_one(*arr->get(i), index_path(path, i));
    if (!v) return std::unexpected(std::move(v.error()));
    out.push_back(std::move(*v));
  }
  return out;
}

// Keys a record reader skipped, by path, with the known key closest to each
// (empty when none is close). The reader keeps skipping them; the node
// program warns.
struct UnknownKey {
  std::string path;
  std::string closest;
};
// Where read_record notes skipped keys while one document is read on this
// thread; none outside config_from_toml.
extern thread_local std::vector<UnknownKey>* unknown_keys_sink;

struct FieldRule {
  std::string_view name;
  std::function<Rd<void>(const toml::node&, const std::string&)> read;
  bool required = false;
};

struct RecordShape {
  std::string_view name;          // "PeerConfig": refusals expect "struct PeerConfig"
  size_t min_array_elements = 0;  // a shorter array form is refused with invalid length
};

// Reads a record given as a table, an inline table, an array of its field
// values in declaration order, or a date-time (a table with no known key).
Rd<void> read_record(const toml::node& n, const std::string& path, const RecordShape& shape,
                     std::span<FieldRule> fields);

Rd<pb::acl::Acl> read_acl(const toml::node& n, const std::string& path);

}  // namespace tessarin::config::detail
