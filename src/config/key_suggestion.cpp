#include "config/key_suggestion.h"

#include <algorithm>
#include <vector>

namespace tessarin::config {
namespace {

// Levenshtein distance with adjacent swaps counted as one edit.
size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<size_t> prev2(b.size() + 1), prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) cur[j] = std::min(cur[j], prev2[j - 2] + 1);
    }
    std::swap(prev2, prev);
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

}  // namespace

std::string_view closest_key(std::string_view key, std::span<const std::string_view> candidates) {
  // Short keys allow one edit, longer ones two: `ip` is no typo of `ipv4`.
  const size_t allowed = key.size() <= 4 ? 1 : 2;
  std::string_view best;
  size_t best_distance = allowed + 1;
  for (auto c : candidates) {
    const size_t d = edit_distance(key, c);
    if (d < best_distance) {
      best = c;
      best_distance = d;
    }
  }
  return best;
}

}  // namespace tessarin::config
