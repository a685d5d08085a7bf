// Process-wide tunables read by the connectors, the server side of the
// connection handshake and the route service. Fixed at build time.
#pragma once

#include <cstdint>

namespace tessarin::node {

// When off, the direct connector never picks a peer flagged as a public server.
inline constexpr bool kDirectConnectToPublicServer = true;
// Period of the manual connector's reconnect routine, in milliseconds.
inline constexpr uint64_t kManualReconnectIntervalMs = 1000;
// Connections (not closed) an already known remote peer may hold; the
// handshake refuses one more.
inline constexpr uint32_t kMaxDirectConnsPerPeer = 3;
// The route service rebuilds its foreign-network information at most once
// in this many whole seconds.
inline constexpr uint64_t kForeignNetworkInfoMinIntervalSecs = 10;

}  // namespace tessarin::node
