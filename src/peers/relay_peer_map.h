// End-to-end secure sessions with peers this node reaches only through
// relays, and the send path toward them. Relays forward the two handshake
// packet types (20, 21) like any other; only the end nodes hold keys.
//
// Lifetime: shared; owned by the packet hub (and by each hosted foreign
// network). Handshake tasks hold only a weak reference.
// Thread-safety: every member may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "peers/peer_map.h"
#include "peers/route_trait.h"
#include "peers/session_store.h"
#include "tunnel/packet.h"

namespace tessarin::peers {

class ForeignNetworkClient;

struct RelayPeerMapParams {
  std::shared_ptr<PeerMap> peer_map;
  std::shared_ptr<ForeignNetworkClient> foreign_network_client;  // the hub's map only
  std::shared_ptr<node::GlobalCtx> ctx;
  uint32_t my_peer_id = 0;
  std::shared_ptr<PeerSessionStore> session_store;
};

class RelayPeerMap : public std::enable_shared_from_this<RelayPeerMap> {
 public:
  static std::shared_ptr<RelayPeerMap> create(RelayPeerMapParams params);
  ~RelayPeerMap();

  // `packet` already carries its header addressed to `dst`. Success means
  // sent, queued behind a running handshake, or dropped by the queue cap.
  boost::asio::awaitable<Result<void>> send_msg(tunnel::ZCPacket packet, uint32_t dst, NextHopPolicy policy);
  // Every received packet of type 20 or 21 addressed to this node.
  boost::asio::awaitable<Result<void>> handle_responder(tunnel::ZCPacket packet);
  // For a packet addressed to this node with the encrypted flag: true when
  // decrypted in place, false when secure relay is off or no session exists
  // yet (the caller drops it).
  boost::asio::awaitable<Result<bool>> decrypt_if_needed(tunnel::ZCPacket& packet);
  // Forgets peers idle for more than 60 s; its owner calls it every 30 s.
  void evict_idle_peers();

  bool secure_relay_enabled() const { return secure_relay_enabled_; }
  uint32_t my_peer_id() const { return p_.my_peer_id; }

 private:
  explicit RelayPeerMap(RelayPeerMapParams params);

  // Sends to the next hop toward `dst`; the header stays addressed to `dst`.
  boost::asio::awaitable<Result<void>> get_next_hop(tunnel::ZCPacket packet, uint32_t dst, NextHopPolicy policy);

  const RelayPeerMapParams p_;
  const bool secure_relay_enabled_;
};

}  // namespace tessarin::peers
