// One hosted foreign network: a small node of its own inside this process
// (node context, peer map, relay peer map, RPC endpoint, traffic metrics,
// and the route service the owner plugs in), taking part in that network
// under a peer id of its own. Its packet loop relays between the network's
// peers connected here and hands packets for peers hosted elsewhere to this
// node's own network as foreign-network packets.
//
// Lifetime: shared; created and removed by the ForeignNetworkManager, which
// calls stop() when it removes the entry. Tasks hold only weak references.
// Thread-safety: every member may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/channel.h"
#include "async/mutex.h"
#include "async/task_set.h"
#include "base/guarded.h"
#include "config/records.h"
#include "node/global_ctx.h"
#include "peers/core/drop_reason.h"
#include "peers/map/foreign_hosts.h"
#include "peers/hub/packet_pipeline.h"
#include "peers/hub/hub_drops.h"
#include "peers/map/peer_map.h"
#include "peers/relay/relay_peer_map.h"
#include "peers/map/traffic_metrics.h"
#include "rpc/bidirect.h"

namespace tessarin::peers {

inline constexpr size_t kForeignPacketChannelCapacity = 128;
// Bounded although the RPC layer never waits on it: one entry's RPC backlog
// cannot grow without limit.
inline constexpr size_t kForeignRpcChannelCapacity = 1024;

// What a hosted network gets from the layers above the peers module (its
// route service): started with the entry, stopped with it.
class ForeignEntryServices {
 public:
  virtual ~ForeignEntryServices() = default;
  // Link costs for the least-cost routes; ignored by services without any.
  virtual void set_route_cost_fn(std::unique_ptr<RouteCostCalculator>) {}
  virtual void stop() = 0;
};

struct ForeignEntryServiceParams {
  boost::asio::any_io_executor ex;
  std::shared_ptr<node::GlobalCtx> ctx;  // the entry's own context
  uint32_t my_peer_id = 0;
  rpc::PeerRpcManager* rpc = nullptr;
  std::shared_ptr<PeerMap> peer_map;  // add the route here
  std::shared_ptr<RouteInterface> route_interface;
};
using ForeignEntryServicesFactory =
    std::function<Result<std::shared_ptr<ForeignEntryServices>>(const ForeignEntryServiceParams&)>;

class ForeignNetworkEntry;

// The peer center of a hosted network, built above the peers module: it
// measures the network's links, and its costs steer the entry's least-cost
// routes. Created when the entry starts, stopped with it.
class ForeignEntryPeerCenter {
 public:
  virtual ~ForeignEntryPeerCenter() = default;
  // Its server and jobs; called once the entry's RPC endpoint runs.
  virtual Result<void> init() = 0;
  // For the entry's route; null: the route keeps its own costs.
  virtual std::unique_ptr<RouteCostCalculator> route_cost_calculator() = 0;
  virtual void stop() = 0;
};
// Must hold the entry only weakly: the entry owns what it returns.
using ForeignEntryPeerCenterFactory =
    std::function<std::shared_ptr<ForeignEntryPeerCenter>(const std::shared_ptr<ForeignNetworkEntry>&)>;

// The other nodes of this node's own network that host the same network:
// their peer ids inside it.
using ForeignOwnersLookup =
    std::function<std::vector<uint32_t>(const std::string& network, const std::optional<config::SecretDigest>& digest)>;

struct ForeignEntryParams {
  boost::asio::any_io_executor ex;
  std::shared_ptr<node::GlobalCtx> node_ctx;
  config::NetworkIdentity network;  // without its secret
  uint32_t my_peer_id = 0;
  bool relay_data_allowed = true;
  std::shared_ptr<PeerSessionStore> sessions;
  PacketRecvChan hub_chan;  // this node's own receive channel
  ForeignOwnersLookup owners;
  HomeRoutes home_routes;  // the routes of this node's own network
};

class ForeignNetworkEntry : public std::enable_shared_from_this<ForeignNetworkEntry> {
  struct Private {};

 public:
  static std::shared_ptr<ForeignNetworkEntry> create(ForeignEntryParams params);
  ForeignNetworkEntry(Private, ForeignEntryParams params);
  ~ForeignNetworkEntry();
  ForeignNetworkEntry(const ForeignNetworkEntry&) = delete;
  ForeignNetworkEntry& operator=(const ForeignNetworkEntry&) = delete;

  // Route service (through `services`), peer center (through
  // `peer_center`), packet loop, relay clean-up, the feature-flag follower
  // and the RPC manager; then the peer center's jobs, whose costs the route
  // takes. Once.
  Result<void> start(const ForeignEntryServicesFactory& services,
                     const ForeignEntryPeerCenterFactory& peer_center = {});
  // Ends every task and closes the channels. Idempotent.
  void stop();

  const boost::asio::any_io_executor& executor() const { return p_.ex; }
  const config::NetworkIdentity& network() const { return p_.network; }
  const std::string& name() const { return p_.network.network_name; }
  uint32_t my_peer_id() const { return p_.my_peer_id; }
  bool relay_data_allowed() const { return p_.relay_data_allowed; }
  const std::shared_ptr<node::GlobalCtx>& ctx() const { return ctx_; }
  const std::shared_ptr<PeerMap>& peer_map() const { return peer_map_; }
  const std::shared_ptr<RelayPeerMap>& relay() const { return relay_; }
  const std::shared_ptr<TrafficMetrics>& metrics() const { return metrics_; }
  const std::shared_ptr<node::TokenBucket>& relay_bucket() const { return bucket_; }
  // The other nodes of this node's network that genuinely host it too.
  const std::shared_ptr<VouchedHosts>& hosts() const { return hosts_; }
  // Whether this entry's route reaches `peer` through `via`.
  bool reaches_through(uint32_t peer, uint32_t via) const;
  // Packets the entry's loop refused, by reason.
  const HubDrops& drops() const { return *drops_; }
  const PacketRecvChan& packet_chan() const { return packet_chan_; }
  const RpcPacketChan& rpc_chan() const { return rpc_chan_; }
  const PacketRecvChan& hub_chan() const { return p_.hub_chan; }
  rpc::PeerRpcManager& rpc_manager() { return *rpc_; }
  async::AsyncMutex& add_conn_mutex() { return add_mu_; }
  // True the first time only.
  bool mark_event_handler_started() { return !event_handler_started_.exchange(true); }
  // Peers with at least one open connection.
  std::vector<uint32_t> connected_peers() const;

  // avoid_relay_data as this entry announces it: forced on when its relay
  // data is not allowed or disabled by its flags.
  bool wanted_avoid_relay_data() const;

  // The packet loop; ends when the packet channel closes.
  static boost::asio::awaitable<void> recv_packet(std::shared_ptr<ForeignNetworkEntry> entry);

 private:
  static boost::asio::awaitable<void> feature_flag_follower(std::weak_ptr<ForeignNetworkEntry> entry,
                                                            node::EventBusReceiver events);

  const ForeignEntryParams p_;
  std::shared_ptr<node::GlobalCtx> ctx_;
  PacketRecvChan packet_chan_;
  RpcPacketChan rpc_chan_;
  std::shared_ptr<PeerMap> peer_map_;
  std::shared_ptr<TrafficMetrics> metrics_;
  std::shared_ptr<RelayPeerMap> relay_;
  std::unique_ptr<rpc::PeerRpcManager> rpc_;
  std::shared_ptr<node::TokenBucket> bucket_;
  std::shared_ptr<VouchedHosts> hosts_;
  std::shared_ptr<HubDrops> drops_ = std::make_shared<HubDrops>();
  // Set by start(), taken by stop(); the lock keeps a stop racing a start
  // from missing them.
  struct Plugged {
    std::shared_ptr<ForeignEntryServices> services;
    std::shared_ptr<ForeignEntryPeerCenter> peer_center;
  };
  Guarded<Plugged> plugged_;
  async::AsyncMutex add_mu_;
  std::atomic<bool> event_handler_started_{false};
  std::atomic<bool> started_{false};
  std::atomic<bool> stopped_{false};
  async::TaskSet tasks_;
};

// "network_name: N, digest: <8 hex digits>": the network and a fingerprint
// of its digest; never the secret nor the digest itself.
std::string identity_text(const config::NetworkIdentity& identity);

}  // namespace tessarin::peers
