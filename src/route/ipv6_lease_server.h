// The answering side of PublicIpv6AddrRpc. This platform cannot provide
// public IPv6 addresses, so every lease request is refused with the
// system's text; malformed requests and a stopped service fail the call.
#pragma once

#include <memory>
#include <string>

#include "node/global_ctx.h"
#include "rpc/registry.h"

namespace tessarin::route {

class PeerRoute;

std::shared_ptr<rpc::ServiceHandler> make_ipv6_lease_service(std::weak_ptr<PeerRoute> route,
                                                             std::weak_ptr<node::GlobalCtx> ctx);
rpc::ServiceKey ipv6_lease_service_key(const std::string& network_name);

}  // namespace tessarin::route
