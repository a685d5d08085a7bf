// A management call as the node program's control socket reads it: one JSON
// object {"method": name, "params": value}, "params" left out reading as {}.
// Nesting is refused past kMaxRequestDepth before anything recurses into it.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "proto/structured_value.h"

namespace tessarin::api {

inline constexpr size_t kMaxRequestDepth = 64;

struct ControlRequest {
  std::string method;
  proto::SValue params;
};

// JSON text nested at most kMaxRequestDepth deep.
Result<proto::SValue> parse_json_value(std::string_view text);
Result<ControlRequest> parse_control_request(std::string_view line);

}  // namespace tessarin::api
