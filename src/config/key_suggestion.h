// The known key an operator most likely meant when writing an unknown one.
#pragma once

#include <span>
#include <string_view>

namespace tessarin::config {

// The candidate within a small edit distance of `key` (a typo, not another
// word); empty when none is that close. Ties go to the earlier candidate.
std::string_view closest_key(std::string_view key, std::span<const std::string_view> candidates);

}  // namespace tessarin::config
