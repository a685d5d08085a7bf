// The configuration record as a TOML document: reading (every refusal names
// its key path and position, never quotes the document) and the writer that
// lays the document out in the fixed key order.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace tessarin::config {

// A key the reader skipped: its path (`peer[0].urii`) and the known key of
// the same table closest to it, as a path too (empty when none is close).
struct SkippedKey {
  std::string path;
  std::string closest;
};

// Parses a whole TOML document into a record. Unknown keys are skipped (and
// noted in `skipped` when given); the first refused value refuses the
// document. flags_record stays unset.
Result<Config> config_from_toml(std::string_view text, std::vector<SkippedKey>* skipped = nullptr);

// Writes the set fields in document order. Fails only on values TOML cannot
// hold (a credential path that is no UTF-8, a null or an unsigned number above
// 2^63 - 1 in the flag table). `pretty` puts arrays of two or more elements one
// element per line.
Result<std::string> config_to_toml(const Config& config, bool pretty = true);

}  // namespace tessarin::config
