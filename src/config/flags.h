// The [flags] table: a loosely typed table as read from the document, and its
// conversion to and from the typed FlagsInConfig record with the defaults.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "pb/common.pb.h"

namespace tessarin::config {

using FlagsInConfig = pb::common::FlagsInConfig;

// A loosely typed value. Whole numbers are unsigned when not negative.
struct FlagValue {
  using List = std::vector<FlagValue>;
  using Table = std::map<std::string, FlagValue>;  // sorted by key, byte-wise
  std::variant<std::monostate, bool, uint64_t, int64_t, double, std::string, List, Table> v;

  bool operator==(const FlagValue&) const = default;
};
using FlagTable = FlagValue::Table;

enum class EncryptionAlgorithm { Xor = 0, AesGcm = 1, Aes256Gcm = 2 };
std::string_view encryption_algorithm_text(EncryptionAlgorithm algo);

// The value the adapter needs at least; a lower mtu would underflow once the
// cipher overhead is taken off.
inline constexpr uint32_t kMinAdapterMtu = 68;
inline constexpr uint32_t kEncryptionOverhead = 20;

FlagsInConfig gen_default_flags();
FlagTable flags_to_table(const FlagsInConfig& flags);
// Every one of the 42 keys must be present; other keys are skipped.
Result<FlagsInConfig> flags_from_table(const FlagTable& table);
// Index (0-based, declaration order) of the field a key names.
std::optional<size_t> deserialize_flags_field(std::string_view key);
inline constexpr size_t kFlagCount = 42;
std::string_view flag_key(size_t index);

// Refuses an mtu below what the adapter needs; load and set_flags apply it.
Result<void> check_flags_mtu(const FlagsInConfig& flags);
// Refuses more runtime workers than kMaxMultiThreadCount; load and set_flags
// apply it.
Result<void> check_flags_threads(const FlagsInConfig& flags);

// The most worker threads a node's runtime may have: each is an OS thread
// started at once.
inline constexpr uint32_t kMaxMultiThreadCount = 256;

// Worker threads of the node's runtime: 1 unless `multi_thread`, then the
// count when it is 3 or more, else 2.
size_t runtime_workers(bool multi_thread, uint32_t multi_thread_count);

}  // namespace tessarin::config
