// The node program's management calls, the one dispatcher its control socket
// serves: "running_info" (the launcher's running information) and every
// method of the node's services by name, with structured parameters.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "api/control_request.h"
#include "base/error.h"
#include "launcher/launcher.h"
#include "proto/structured_value.h"
#include "rpc/error.h"

namespace tessarin::api {

// The answer as JSON text (secrets redacted), or the failure's text.
boost::asio::awaitable<Result<std::string>> call_node(launcher::NetworkInstance& node, rpc::BaseController ctrl,
                                                      std::string method, proto::SValue params);

}  // namespace tessarin::api
