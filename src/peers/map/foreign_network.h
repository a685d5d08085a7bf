// The narrow faces of the foreign-network roles that the packet hub calls:
// hosting other networks' peers, and reaching the own network through a
// shared node. Their managers implement them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "peers/core/core_error.h"
#include "peers/map/foreign_hosts.h"
#include "peers/conn/peer_conn.h"
#include "tunnel/packet/packet.h"

namespace tessarin::peers {

class PeerMap;

// The networks this node hosts for others (shared-node role).
class ForeignNetworkHost {
 public:
  virtual ~ForeignNetworkHost() = default;
  // The node's own id inside the hosted networks named `network`, if any
  // (the networks of one name share it).
  virtual std::optional<uint32_t> my_peer_id_in(const std::string& network) = 0;
  // Admits a handshaken connection of another network.
  virtual boost::asio::awaitable<CoreResult<void>> add_peer_conn(std::shared_ptr<PeerConn> conn) = 0;
  // Sends a packet unwrapped from a foreign-network packet that another
  // host sent under id `origin` to `dst` inside the hosted network named
  // `network` whose genuine hosts include that one (RouteError "network not
  // found" when none is hosted here).
  virtual boost::asio::awaitable<CoreResult<void>> send_in_network(const std::string& network, uint32_t origin,
                                                                   tunnel::ZCPacket packet, uint32_t dst) {
    (void)network, (void)origin, (void)packet, (void)dst;
    co_return core_error({CoreErrorKind::RouteError, "network not found"});
  }
  struct HostedNetwork {
    std::string name;
    std::vector<uint32_t> peer_ids;
    std::vector<uint8_t> network_secret_digest;  // for this node's own management only
    std::vector<uint8_t> route_tag;              // what route records carry instead (foreign_hosts.h)
    uint32_t my_peer_id = 0;
    std::optional<int64_t> last_update_unix;  // when the manager recorded one
    // The one of its name that this node tells others about: records and
    // listings carry one network per name.
    bool announced = true;
  };
  // The hosted networks, for the route's foreign-network records.
  virtual std::vector<HostedNetwork> list_hosted_networks() { return {}; }
  // The node of this node's own network that hosts `network` under id
  // `id_there`, when its route record vouches for it with the tag of exactly
  // one of the hosted networks of that name.
  virtual std::optional<uint32_t> hosting_node(const std::string& network, uint32_t id_there) {
    (void)network, (void)id_there;
    return std::nullopt;
  }
  // Whether this node, inside the network of that name whose host `via`
  // is (as hosting_node finds it), reaches `peer` through `via`.
  virtual bool reaches_through(const std::string& network, uint32_t peer, uint32_t via) {
    (void)network, (void)peer, (void)via;
    return false;
  }
  // Whether a hosted network named `network` trusts `key` as one of its
  // credentials (false when none is hosted).
  virtual bool trusts_credential(const std::string& network, const std::vector<uint8_t>& key) {
    (void)network, (void)key;
    return false;
  }
  // The routes of this node's own network; set once, before admissions.
  virtual void set_home_routes(HomeRoutes routes) { (void)routes; }
};

// The peer map of the network this node reaches through a shared node.
class ForeignNetworkClient {
 public:
  virtual ~ForeignNetworkClient() = default;
  virtual boost::asio::awaitable<CoreResult<void>> add_new_peer_conn(std::shared_ptr<PeerConn> conn) = 0;
  virtual bool has_peer(uint32_t peer_id) const = 0;
  // Peers of that map with a live connection.
  virtual std::vector<uint32_t> list_peers() const { return {}; }
  virtual void close_peer(uint32_t peer_id) { (void)peer_id; }
  // Sends a packet whose header is already filled in to a peer of that map.
  virtual boost::asio::awaitable<CoreResult<void>> send_msg(tunnel::ZCPacket packet, uint32_t peer_id) = 0;
  // The map itself, for the connectors' live-URL and close look-ups.
  virtual std::shared_ptr<PeerMap> client_peer_map() const { return nullptr; }
};

}  // namespace tessarin::peers
