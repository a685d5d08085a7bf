// The node program's human views of the running information: `status` (this
// node, then one block per peer), `peers` and `routes` (one line each).
// Addresses are shown as text, latencies in milliseconds.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "pb/api_manage.pb.h"

namespace tessarin::api {

// The running information from the JSON text the control socket answers.
Result<pb::api::manage::NetworkInstanceRunningInfo> parse_running_info(std::string_view json);

std::string render_status(const pb::api::manage::NetworkInstanceRunningInfo& info);
std::string render_peers(const pb::api::manage::NetworkInstanceRunningInfo& info);
std::string render_routes(const pb::api::manage::NetworkInstanceRunningInfo& info);

}  // namespace tessarin::api
