// The node's entry points for new connections: a tunnel accepted as server,
// a tunnel dialled as client, and the admission of a handshaken connection
// of the node's own network into its peer map. Hosted foreign networks are
// reached through a narrow interface until their manager exists. Packet
// forwarding and routing live elsewhere.
//
// Lifetime: shared; stop() before the runtime goes.
// Thread-safety: every member may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/sharded_map.h"
#include "peers/foreign_network.h"
#include "peers/peer_map.h"

namespace tessarin::peers {

inline constexpr size_t kDefaultMaxDirectConnsPerPeer = 3;

struct PeerManagerParams {
  PeerConnDeps deps;
  uint32_t my_peer_id = 0;
  PacketRecvChan packet_recv_chan{};
  std::shared_ptr<ForeignNetworkHost> foreign_host{};
  std::shared_ptr<ForeignNetworkClient> foreign_client{};
  size_t max_direct_conns_per_peer = kDefaultMaxDirectConnsPerPeer;
};

class PeerManager final : public ServerHandshakeHost {
 public:
  explicit PeerManager(PeerManagerParams params);

  // Server side of a tunnel a listener accepted: refuses tunnels from inside
  // the virtual network, runs the server handshake, then admits the
  // connection locally (at most max_direct_conns_per_peer open connections
  // per peer: "too many direct conns, cur: N, max: M") or hands it to the
  // hosted foreign network.
  boost::asio::awaitable<CoreResult<void>> add_tunnel_as_server(tunnel::TunnelPtr tunnel, bool is_directly_connected);
  // Client side: handshake, then the own peer map or the shared node's.
  boost::asio::awaitable<CoreResult<std::pair<uint32_t, ConnId>>> add_client_tunnel(
      tunnel::TunnelPtr tunnel, std::optional<uint32_t> expected_peer_id, bool is_directly_connected);
  // Secure-mode agreement and network identity, then the peer map.
  boost::asio::awaitable<CoreResult<void>> add_new_peer_conn(std::shared_ptr<PeerConn> conn);

  PeerMap& peer_map() { return peer_map_; }
  uint32_t my_peer_id() const { return my_peer_id_; }

  // ServerHandshakeHost
  std::optional<uint32_t> foreign_network_my_peer_id(const std::string& network) override;
  uint32_t reserve_peer_id_for_network(const std::string& network) override;
  size_t reserved_peer_ids() const { return reserved_ids_.size(); }

 private:
  void release_reservation(const std::string& network);

  const PeerManagerParams p_;
  const uint32_t my_peer_id_;
  PeerMap peer_map_;
  ShardedMap<std::string, const uint32_t> reserved_ids_;
};

}  // namespace tessarin::peers
