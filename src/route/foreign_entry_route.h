// The route side of hosting other networks' peers: each hosted network gets
// a route service of its own, and learns from this node's route which other
// nodes host it too.
#pragma once

#include <memory>

#include "peers/foreign/foreign_network_manager.h"
#include "route/peer_route.h"

namespace tessarin::route {

// Route services for the hosted networks.
peers::ForeignEntryServicesFactory foreign_entry_route_services();

// The ids, inside `network`, of the other nodes of this node's network that
// host it with the same digest, as this node's route knows them.
peers::ForeignOwnersLookup foreign_network_owners(std::weak_ptr<PeerRoute> route);

}  // namespace tessarin::route
