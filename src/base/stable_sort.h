// A stable sort for the few places that need one. libstdc++ 12's
// std::stable_sort goes through std::get_temporary_buffer, which C++23
// deprecates, and clang reports that inside the library for every caller.
// None of these sorts is on a hot path.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <numeric>
#include <vector>

namespace tessarin {

template <std::random_access_iterator It, class Less>
void stable_sort(It first, It last, Less less) {
  const auto n = static_cast<std::size_t>(last - first);
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (less(first[a], first[b])) return true;
    if (less(first[b], first[a])) return false;
    return a < b;  // equal elements keep their order
  });
  std::vector<std::iter_value_t<It>> sorted;
  sorted.reserve(n);
  for (std::size_t i : order) sorted.push_back(std::move(first[i]));
  std::move(sorted.begin(), sorted.end(), first);
}

}  // namespace tessarin
