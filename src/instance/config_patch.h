// Applying a configuration patch to a running instance. The whole patch is
// checked first (every entry translated, every list edited on a copy, the
// access rules built, the connectors to remove looked up); only a patch that
// passes is written, so a refused patch changes nothing. Then the live
// components take the new settings and ConfigPatched is issued.
//
// Callers serialise patches per instance (Instance::patch_mutex).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "pb/api_config.pb.h"

namespace tessarin::instance {

class Instance;

enum class PatchAction : int32_t { Add = 0, Remove = 1, Clear = 2 };

// One list edit: an action number as received and its value, if any.
template <class T>
struct ListEdit {
  int32_t action = 0;
  std::optional<T> value;
};

// Applies the edits in order (after logging each): Add appends, Remove
// drops every equal element, Clear empties; an edit without a value or with
// an unknown action is logged and skipped. `type_name` names T in the logs;
// `text` renders a value for them.
template <class T, class Text>
std::vector<T> apply_list_edits(std::vector<T> list, const std::vector<ListEdit<T>>& edits, std::string_view type_name,
                                Text text);

boost::asio::awaitable<Result<void>> apply_config_patch(Instance& inst, const pb::api::config::InstanceConfigPatch& patch);

}  // namespace tessarin::instance

#include "instance/config_patch_lists.h"
