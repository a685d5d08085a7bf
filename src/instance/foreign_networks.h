// The foreign-network roles of a node: hosting other networks' peers (each
// hosted network gets a route service of its own) and reaching its own
// network through a relay of another network.
#pragma once

#include <memory>

#include "peers/foreign_network_client.h"
#include "peers/foreign_network_manager.h"
#include "route/peer_route.h"

namespace tessarin::instance {

// Route services for the hosted networks.
peers::ForeignEntryServicesFactory foreign_entry_route_services();

// The ids, inside `network`, of the other nodes of this node's network that
// host it with the same digest, as this node's route knows them.
peers::ForeignOwnersLookup foreign_network_owners(std::weak_ptr<route::PeerRoute> route);

}  // namespace tessarin::instance
