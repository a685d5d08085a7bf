// The parameters of the JSON patch call ("patch_config") read into a
// PatchConfigRequest. The value is read as a JSON value: keys in ascending
// byte order, each once, matched by exact name only; the first fault ends the
// read with its one text, the same wherever in the request it sits.
#pragma once

#include <expected>
#include <string_view>

#include "pb/api_config.pb.h"
#include "proto/errors.h"
#include "proto/structured_value.h"

namespace tessarin::proto::api_config {

std::expected<pb::api::config::PatchConfigRequest, StructuredError> read_patch_config_request(
    const SValue& params);

// JSON text of the parameters; nesting deeper than kStructuredDepthLimit and
// syntax errors fail before any field is read.
std::expected<pb::api::config::PatchConfigRequest, StructuredError> read_patch_config_request(
    std::string_view json_text);

}  // namespace tessarin::proto::api_config
