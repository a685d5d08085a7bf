// Feeds arbitrary lines to the control socket's request reader: it refuses
// or accepts without trouble, and nothing it accepts nests past the limit.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api/control_request.h"

namespace {

size_t depth(const tessarin::proto::SValue& v, size_t limit) {
  size_t deepest = 0;
  if (limit == 0) return 1;
  for (const auto& item : v.items) deepest = std::max(deepest, depth(item, limit - 1));
  const bool nests = v.type == tessarin::proto::SValue::Type::Array || v.type == tessarin::proto::SValue::Type::Object;
  return deepest + (nests ? 1 : 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto req = tessarin::api::parse_control_request(line);
  if (!req) {
    (void)req.error().full_text();
    return 0;
  }
  // The request object itself is one level.
  if (depth(req->params, tessarin::api::kMaxRequestDepth + 1) > tessarin::api::kMaxRequestDepth - 1) __builtin_trap();
  return 0;
}
