#include "proto/api_config/patch_request_json.h"


namespace tessarin::proto::api_config {

using pb::api::config::PatchConfigRequest;

std::expected<PatchConfigRequest, StructuredError> read_patch_config_request(const SValue& params) {
  // The request itself is required: null is refused like any other non-record.
  PatchConfigRequest req;
  auto r = from_structured_value(PatchConfigRequest::message_info(), &req, params, {.json_value = true});
  if (!r) return std::unexpected(std::move(r.error()));
  return req;
}

std::expected<PatchConfigRequest, StructuredError> read_patch_config_request(std::string_view json_text) {
  auto v = parse_structured(json_text);
  if (!v) return std::unexpected(std::move(v.error()));
  return read_patch_config_request(*v);
}

}  // namespace tessarin::proto::api_config
