// A peer center for each foreign network this node hosts, plugged into the
// foreign network manager like the hosted networks' route services: the
// network's links are measured as in this node's own network, and their
// latencies become the link costs of the hosted network's least-cost routes.
//
//   ForeignNetworkManagerParams{..., .peer_center = foreign_entry_peer_center()};
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "peer_center/host.h"
#include "peer_center/server.h"
#include "peers/foreign/foreign_network_entry.h"

namespace tessarin::peer_center {

// A peer center over `host` on `ex`, in the shape the entry plugs in.
std::shared_ptr<peers::ForeignEntryPeerCenter> make_foreign_entry_peer_center(boost::asio::any_io_executor ex,
                                                                              std::shared_ptr<PeerCenterHost> host,
                                                                              PeerCenterLimits limits = {});

// One peer center per hosted network, over the entry itself.
peers::ForeignEntryPeerCenterFactory foreign_entry_peer_center(PeerCenterLimits limits = {});

}  // namespace tessarin::peer_center
