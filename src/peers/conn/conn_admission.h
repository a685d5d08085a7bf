// Whether a handshaken connection of the node's own network may join its
// peer map: the network identity check of the connection set.
#pragma once

#include "config/records.h"
#include "peers/core/core_error.h"
#include "peers/conn/peer_conn.h"

namespace tessarin::peers {

// Names must be equal. A node with a network secret also needs proof of it:
// a Noise result at NetworkSecretConfirmed or PeerVerified, or (legacy) a
// present, non-zero digest equal to its own. A zero digest is what a peer
// that does not know the secret sends, so it never stands in for the
// secret. Failure: secret key error "network identity not match".
CoreResult<void> check_network_identity(const PeerConn& conn, const config::NetworkIdentity& own);

// What private mode asks of a peer of another network before this node
// hosts it: that it proved this node's own secret. Either its key is a
// credential that the hosted network trusts (`credential_trusted`, Noise
// credential peers only), or its Noise proof verifies with this node's
// secret, or (no such proof) its digest is this node's own, both present and
// not all zero.
bool proves_own_secret(const PeerConn& conn, const node::GlobalCtx& ctx, bool credential_trusted);

}  // namespace tessarin::peers
