// What the ACL filter asks of a running node: the groups the route proved
// for a peer, and which addresses are this node's own or passed on by it.
#pragma once

#include <memory>

#include "acl/filter.h"
#include "node/global_ctx.h"
#include "route/peer_route.h"

namespace tessarin::instance {

// Holds the route and the node context weakly. Thread-safety: any thread.
std::shared_ptr<acl::AclPeerView> make_acl_view(std::weak_ptr<route::PeerRoute> route,
                                                std::weak_ptr<node::GlobalCtx> ctx);

}  // namespace tessarin::instance
