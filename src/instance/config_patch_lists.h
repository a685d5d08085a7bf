// The list-edit procedure of configuration patches (see config_patch.h).
#pragma once

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "base/log.h"

namespace tessarin::instance {

namespace detail {
const char* patch_action_name(int32_t action);  // "Add", "Remove", "Clear"; null for others
void log_patch_line(bool warning, const std::string& line);
}  // namespace detail

template <class T, class Text>
std::vector<T> apply_list_edits(std::vector<T> list, const std::vector<ListEdit<T>>& edits, std::string_view type_name,
                                Text text) {
  for (const auto& e : edits) {
    const char* name = detail::patch_action_name(e.action);
    if (!name) {
      detail::log_patch_line(true, fmt::format("Invalid patch action for type '{}'", type_name));
    } else if (e.action == static_cast<int32_t>(PatchAction::Clear)) {
      detail::log_patch_line(false, fmt::format("Clear all for type '{}'", type_name));
    } else if (!e.value) {
      detail::log_patch_line(true, fmt::format("Ignored Some({}) patch with no value for type '{}'. Please ensure "
                                               "the patch value is provided.",
                                               name, type_name));
    } else {
      detail::log_patch_line(false, fmt::format("Some({}) {}", name, text(*e.value)));
    }
  }
  for (const auto& e : edits) {
    switch (e.action) {
      case static_cast<int32_t>(PatchAction::Add):
        if (e.value) list.push_back(*e.value);
        break;
      case static_cast<int32_t>(PatchAction::Remove):
        if (e.value) std::erase(list, *e.value);
        break;
      case static_cast<int32_t>(PatchAction::Clear):
        list.clear();
        break;
      default:
        break;
    }
  }
  return list;
}

}  // namespace tessarin::instance
