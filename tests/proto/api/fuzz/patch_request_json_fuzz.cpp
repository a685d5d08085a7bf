// Feeds arbitrary text to the reader of the patch call's JSON parameters.
// Whatever reads must encode, decode back to the same bytes, and read back
// from its own structured form unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "proto/api_config/patch_request_json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tessarin::proto::api_config::read_patch_config_request;
  auto req = read_patch_config_request(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!req) {
    (void)req.error().text();
    return 0;
  }
  auto bytes = req->encode_to_vec();
  auto back = tessarin::pb::api::config::PatchConfigRequest::decode(bytes);
  if (!back || back->encode_to_vec() != bytes) __builtin_trap();
  (void)req->debug_text();
  auto again = read_patch_config_request(req->to_structured());
  if (!again || !(*again == *req)) __builtin_trap();
  return 0;
}
