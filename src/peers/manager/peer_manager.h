// The node's peer manager: the entry points for new connections (a tunnel
// accepted as server, a tunnel dialled as client, the admission of a
// handshaken connection of the node's own network into its peer map), the
// packet hub (receive, forward, send by peer id and by address), the RPC
// transport over peer packets, the route's view of the node, and the
// housekeeping tasks. Hosted foreign networks are reached through a narrow
// interface until their manager exists.
//
//   auto pm = std::make_shared<PeerManager>(params);
//   pm->set_route(route, [&](auto iface) { return route->open(iface); });
//   co_await pm->start();
//   ...
//   pm->stop();
//
// Lifetime: shared; stop() before the runtime goes.
// Thread-safety: every member may be called from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <functional>

#include "async/task_set.h"
#include "base/sharded_map.h"
#include "nic/mesh_port.h"
#include "peers/conn/accept_failure.h"
#include "peers/map/log_budget.h"
#include "peers/map/foreign_network.h"
#include "peers/hub/hub_rpc.h"
#include "peers/hub/packet_hub.h"
#include "peers/map/peer_map.h"
#include "rpc/bidirect.h"

namespace tessarin::peers {

inline constexpr size_t kDefaultMaxDirectConnsPerPeer = 3;
inline constexpr size_t kDefaultNicChannelCapacity = 128;
inline constexpr size_t kDefaultRpcChannelCapacity = 1024;
// How long a stopping node waits for its farewells to leave, and how often
// it looks.
inline constexpr std::chrono::milliseconds kGoodbyeWait{200};
inline constexpr std::chrono::milliseconds kGoodbyePoll{5};

// Opens the route with the peer manager's route interface.
using RouteOpener = std::function<Result<void>(std::shared_ptr<RouteInterface>)>;

struct PeerManagerParams {
  PeerConnDeps deps;
  uint32_t my_peer_id = 0;
  PacketRecvChan packet_recv_chan{};
  std::shared_ptr<ForeignNetworkHost> foreign_host{};
  std::shared_ptr<ForeignNetworkClient> foreign_client{};
  size_t max_direct_conns_per_peer = kDefaultMaxDirectConnsPerPeer;
  size_t nic_channel_capacity = kDefaultNicChannelCapacity;
  // Lanes of the adapter's outbox that flows are spread over (one per
  // adapter queue, written side by side).
  size_t adapter_lanes = 1;
  size_t rpc_channel_capacity = kDefaultRpcChannelCapacity;
  rpc::PeerRpcManagerOptions rpc_options{};
  // The payload cipher; by default chosen from the flags (encryption on:
  // `encryption_algorithm` with the network keys; off: the null cipher).
  std::shared_ptr<PacketCipher> encryptor{};
};

class PeerManager final : public ServerHandshakeHost, public std::enable_shared_from_this<PeerManager> {
 public:
  explicit PeerManager(PeerManagerParams params);
  ~PeerManager() override;

  // Server side of a tunnel a listener accepted: refuses tunnels from inside
  // the virtual network, runs the server handshake, then admits the
  // connection locally (at most max_direct_conns_per_peer open connections
  // per peer: "too many direct conns, cur: N, max: M") or hands it to the
  // hosted foreign network (in private mode only when the peer proved this
  // node's own secret).
  // Each failure is counted by reason (accept_failures()) and logged only at
  // debug; per reason one info line with the count goes at most every 10 s.
  boost::asio::awaitable<CoreResult<void>> add_tunnel_as_server(tunnel::TunnelPtr tunnel, bool is_directly_connected);
  const AcceptFailures& accept_failures() const { return accept_failures_; }
  // Client side: handshake, then the own peer map or the shared node's.
  boost::asio::awaitable<CoreResult<std::pair<uint32_t, ConnId>>> add_client_tunnel(
      tunnel::TunnelPtr tunnel, std::optional<uint32_t> expected_peer_id, bool is_directly_connected);
  // Secure-mode agreement and network identity, then the peer map.
  boost::asio::awaitable<CoreResult<void>> add_new_peer_conn(std::shared_ptr<PeerConn> conn);

  PeerMap& peer_map() { return *peer_map_; }
  // The peer map of the relay that hosts this network for us; null without one.
  std::shared_ptr<PeerMap> foreign_client_peer_map() const {
    return p_.foreign_client ? p_.foreign_client->client_peer_map() : nullptr;
  }
  const std::shared_ptr<PeerMap>& peer_map_ptr() const { return peer_map_; }
  uint32_t my_peer_id() const { return my_peer_id_; }

  // --- life
  // Before start(): the route the hub routes by; start() opens it.
  void set_route(std::shared_ptr<RouteTrait> route, RouteOpener open);
  // Registers the own pipeline consumers, opens the route, runs the RPC
  // manager, the receive loop and the housekeeping tasks. Once.
  boost::asio::awaitable<void> start();
  // For a node that stops: says goodbye on every connection (its own
  // network's and the foreign client's), waits up to kGoodbyeWait for the
  // farewells to leave, then closes the connections.
  boost::asio::awaitable<void> say_goodbye();
  // Ends every task; the peer manager takes no packets afterwards.
  void stop();

  // --- packets
  boost::asio::awaitable<CoreResult<void>> send_msg(tunnel::ZCPacket packet, uint32_t dst);
  boost::asio::awaitable<CoreResult<void>> send_msg_by_ip(tunnel::ZCPacket packet, boost::asio::ip::address ip,
                                                          bool from_own_address,
                                                          tunnel::PacketType type = tunnel::PacketType::Data);
  bool carries_whole(const boost::asio::ip::address& ip) const;
  // The next packet queued for the adapter, for a reader that writes it
  // nowhere; none once the peer manager stopped.
  boost::asio::awaitable<std::optional<tunnel::ZCPacket>> recv_for_nic();
  boost::asio::awaitable<void> add_packet_process_pipeline(std::shared_ptr<PeerPacketFilter> filter);
  boost::asio::awaitable<void> add_nic_packet_process_pipeline(std::shared_ptr<NicPacketFilter> filter);
  bool has_direct_conn(uint32_t peer) const { return hub_->has_direct_conn(peer); }

  PacketHub& hub() { return *hub_; }
  // What the adapter sends into and reads from; see AdapterPort.
  std::shared_ptr<nic::MeshPort> adapter_port() const { return adapter_port_; }
  RelayPeerMap& relay_peer_map() { return *relay_; }
  rpc::PeerRpcManager& rpc_manager() { return *rpc_; }
  HubRpcTransport& rpc_transport() { return *rpc_transport_; }
  const std::shared_ptr<TrafficMetrics>& traffic_metrics() const { return metrics_; }
  std::shared_ptr<RouteInterface> make_route_interface() const;

  // ServerHandshakeHost
  std::optional<uint32_t> foreign_network_my_peer_id(const std::string& network) override;
  uint32_t reserve_peer_id_for_network(const std::string& network) override;
  size_t reserved_peer_ids() const { return reserved_ids_.size(); }

 private:
  void release_reservation(const std::string& network);
  boost::asio::awaitable<CoreResult<void>> accept_tunnel(tunnel::TunnelPtr tunnel, bool is_directly_connected);
  // The gate the connections feeding the hub put foreign-network carriers through.
  std::function<bool(uint32_t, const tunnel::ZCPacket&)> carrier_gate() const;

  static boost::asio::awaitable<void> traffic_metrics_gc_receiver(std::weak_ptr<TrafficMetrics> metrics,
                                                                  std::weak_ptr<node::GlobalCtx> ctx);

  const PeerManagerParams p_;
  const uint32_t my_peer_id_;
  const std::shared_ptr<PeerMap> peer_map_;
  ShardedMap<std::string, const uint32_t> reserved_ids_;
  std::shared_ptr<PacketCipher> encryptor_;
  std::shared_ptr<TrafficMetrics> metrics_;
  std::shared_ptr<RelayPeerMap> relay_;
  std::shared_ptr<nic::AdapterOutbox> adapter_outbox_;
  RpcPacketChan rpc_chan_;
  std::shared_ptr<PacketHub> hub_;
  std::shared_ptr<nic::MeshPort> adapter_port_;
  std::shared_ptr<HubRpcTransport> rpc_transport_;
  std::unique_ptr<rpc::PeerRpcManager> rpc_;
  std::shared_ptr<RouteTrait> route_;
  RouteOpener open_route_;
  async::AsyncMutex nic_recv_mu_;
  AcceptFailures accept_failures_;
  std::array<LogBudget, kAcceptFailureCount> accept_logs_;  // one report per reason and period
  std::atomic<bool> started_{false};
  async::TaskSet tasks_;
};

}  // namespace tessarin::peers
