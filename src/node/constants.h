// Process-wide tunables read by the connectors, the server side of the
// connection handshake and the route service. Each is built on first read
// and never changed afterwards; every read returns a copy.
#pragma once

#include <cstdint>

namespace tessarin::node {

// When off, the direct connector never picks a peer flagged as a public server.
bool direct_connect_to_public_server();
// Period of the manual connector's reconnect routine, in milliseconds.
uint64_t manual_reconnect_interval_ms();
// Connections (not closed) an already known remote peer may hold; the
// handshake refuses one more.
uint32_t max_direct_conns_per_peer();
// The route service rebuilds its foreign-network information at most once
// in this many whole seconds.
uint64_t foreign_network_info_min_interval_secs();

}  // namespace tessarin::node
