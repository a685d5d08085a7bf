// The peers one node context is directly connected to, each with its
// connection set, and the remote URLs of the live connections this node
// dialled. A node has one for its own network and one per hosted network.
//
// Thread-safety: every member may be called from any thread; no lock is held
// across a wait.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/guarded.h"
#include "base/sharded_map.h"
#include "peers/map/peer.h"
#include "peers/map/route_trait.h"

namespace tessarin::peers {

// An open connection this node dialled whose transport is stuck
// (PeerConn::transport_stuck): the URL it dialled, its peer, its id.
struct StuckClientConn {
  Url url;
  uint32_t peer_id = 0;
  ConnId conn_id{};
  bool operator==(const StuckClientConn&) const = default;
};

class PeerMap : public std::enable_shared_from_this<PeerMap> {
 public:
  PeerMap(std::shared_ptr<node::GlobalCtx> ctx, boost::asio::any_io_executor ex, PacketRecvChan packet_recv_chan,
          uint32_t my_peer_id);
  ~PeerMap();
  PeerMap(const PeerMap&) = delete;
  PeerMap& operator=(const PeerMap&) = delete;

  // Adds `conn` to its peer's set, creating the peer atomically when it is
  // the first (concurrent first connections share one peer and one
  // PeerAdded). On failure the connection is dropped and the map unchanged.
  // A connection whose owner set no relayed-sender gate (a hosted
  // network's) gets this map's.
  boost::asio::awaitable<CoreResult<void>> add_new_peer_conn(std::shared_ptr<PeerConn> conn);

  std::vector<uint32_t> list_peers() const;
  std::shared_ptr<Peer> get_peer_by_id(uint32_t peer_id) const;
  // True for the node's own id too.
  bool has_peer(uint32_t peer_id) const;
  std::optional<std::vector<PeerConnInfo>> list_peer_conns(uint32_t peer_id) const;
  // Open connections of the peer; 0 when it is not in the map.
  size_t open_conn_count(uint32_t peer_id) const;
  // Sends to a directly connected peer ("peer map sengmsg directly no
  // connected dst_peer_id: " when there is none) or to this node itself
  // (its receive channel). Never waits for room: a full queue fails with
  // next_hop_full(), for the caller to count.
  boost::asio::awaitable<CoreResult<void>> send_msg_directly(tunnel::ZCPacket packet, uint32_t dst_peer_id);
  // Whether `packet` may join a run passed on to a neighbour (send_run):
  // another node's data or carrier that a connection's data lane takes as
  // it is (no super-packet, a classic frame).
  static bool runs_as_data(const tunnel::ZCPacket& packet, uint32_t my_peer_id);
  // Queues `run` to neighbour `dst_peer_id`'s connection in one call, as
  // send_msg_directly would each: how many found no room (dropped). Fails
  // without a connection to it.
  CoreResult<size_t> send_run(std::span<tunnel::ZCPacket> run, uint32_t dst_peer_id);
  // Removes the peer and issues PeerRemoved; never fails.
  void close_peer(uint32_t peer_id);
  // Closes every peer without an open connection.
  void clean_peer_without_conn();
  bool is_client_url_alive(const Url& url) const;
  // Every open connection this node dialled whose transport is stuck.
  std::vector<StuckClientConn> stuck_client_conns() const;
  // Those of them dialled to `url`, with their peers' ids.
  std::vector<std::pair<uint32_t, ConnId>> stuck_client_conns(const Url& url) const;

  // Route providers, asked in order for peers that are not directly
  // connected; the owner fills the list.
  void add_route(std::shared_ptr<RouteTrait> route);
  std::vector<std::shared_ptr<RouteTrait>> list_routes() const;
  // The peer to hand a packet for `dst` to. Under LeastHop a directly
  // connected peer is its own gateway; under LeastCost the routes decide.
  std::optional<uint32_t> get_gateway_peer_id(uint32_t dst, NextHopPolicy policy) const;
  // Whether a route places neighbour `via` at the end of a shortest path
  // from `src` to this node.
  bool carries_from(uint32_t via, uint32_t src) const;
  // The relayed-sender check over this map's routes, for a connection's
  // filter; it holds the map weakly (a connection may outlive it).
  std::function<bool(uint32_t via, uint32_t from)> relayed_gate() const;
  // The owner of an address (virtual address or proxied subnet) by the
  // first route that knows one.
  std::optional<uint32_t> get_peer_id_by_ip(const boost::asio::ip::address& ip) const;
  // The first route's provider of this node's public IPv6 lease.
  std::optional<uint32_t> public_ipv6_provider() const;
  // The first record of the peer that a route holds.
  std::optional<pb::peer_rpc::RoutePeerInfo> get_route_peer_info(uint32_t peer_id) const;
  // Sends through the gateway ("peer map sengmsg no gateway for dst_peer_id: ").
  boost::asio::awaitable<CoreResult<void>> send_msg(tunnel::ZCPacket packet, uint32_t dst_peer_id, NextHopPolicy policy);
  uint32_t my_peer_id() const { return my_peer_id_; }

 private:
  // Close signals of the live connections this node dialled, by remote URL.
  using ClientUrls = Guarded<std::map<std::string, std::vector<std::shared_ptr<CloseNotifier>>>>;
  static boost::asio::awaitable<void> watch_client_url(std::weak_ptr<ClientUrls> urls,
                                                       std::shared_ptr<CloseNotifier> notifier, std::string url);

  const std::shared_ptr<node::GlobalCtx> ctx_;
  const boost::asio::any_io_executor ex_;
  const PacketRecvChan packet_recv_chan_;
  const uint32_t my_peer_id_;
  ShardedMap<uint32_t, Peer> peers_;
  // Held only for a copy or a synchronous query, never across a wait.
  Guarded<std::vector<std::shared_ptr<RouteTrait>>> routes_;
  std::shared_ptr<ClientUrls> alive_client_urls_ = std::make_shared<ClientUrls>();
  async::TaskSet tasks_;
};

}  // namespace tessarin::peers
