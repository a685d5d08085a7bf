// The OspfRouteRpc server object a route registers: forwards each request to
// the route while it lives, answers Stopped once it is gone.
#pragma once

#include <memory>
#include <string>

#include "rpc/registry.h"

namespace tessarin::route {

class PeerRoute;

std::shared_ptr<rpc::ServiceHandler> make_route_service(std::weak_ptr<PeerRoute> route);
rpc::ServiceKey route_service_key(const std::string& network_name);

}  // namespace tessarin::route
