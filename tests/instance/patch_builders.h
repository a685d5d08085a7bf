// Pieces of configuration patches that the instance tests share.
#pragma once

#include <string>
#include <utility>

#include "pb/api_config.pb.h"

namespace tessarin::instance::testing {

inline pb::api::config::StringPatch string_patch(int action, std::string value) {
  pb::api::config::StringPatch p;
  p.action = static_cast<decltype(p.action)>(action);
  p.value = std::move(value);
  return p;
}

}  // namespace tessarin::instance::testing
