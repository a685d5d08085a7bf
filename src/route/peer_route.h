// The route service of one node context: keeps the network's peer records
// and connection lists in sync with its neighbours over OspfRouteRpc,
// computes next hops by hop count and by cost, and answers the look-ups the
// rest of the node asks through RouteTrait.
//
//   auto route = PeerRoute::create(ex, my_id, ctx, rpc_manager);
//   route->open(interface);   // registers the services, starts the tasks
//   ...
//   route->stop();            // unregisters, ends the tasks
//
// Lifetime: the RPC manager outlives the route. Tasks hold only weak
// references; stop() (or destruction) ends them.
// Thread-safety: every public member may be called from any thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <random>

#include "async/task_set.h"
#include "base/error.h"
#include "node/global_ctx.h"
#include "peers/map/route_trait.h"
#include "rpc/bidirect.h"
#include "route/ipv6_lease_client.h"
#include "route/ipv6_provider.h"
#include "route/route_table.h"
#include "route/sync_merge.h"
#include "route/sync_session.h"
#include "route/synced_route_info.h"

namespace tessarin::route {

namespace asio = boost::asio;

struct PeerRouteOptions {
  std::optional<std::uint64_t> seed;  // session and route ids; default: random
};

inline constexpr std::chrono::seconds kRoutineInterval{1};
inline constexpr std::chrono::seconds kSyncTick{60};
inline constexpr std::chrono::seconds kSessionLinger{30};
inline constexpr std::chrono::seconds kExpiryInterval{5};
inline constexpr std::chrono::seconds kUnreachableExpiry{60};
inline constexpr std::chrono::seconds kForeignRefreshMin{10};
inline constexpr std::chrono::seconds kForeignForcedRefresh{3600};
inline constexpr std::chrono::seconds kLeaseInterval{5};
// Sync sessions, one per neighbour at most, and what they may hold in
// memory (SyncRouteSession::memory_bytes) when another one is opened.
inline constexpr std::size_t kMaxSyncSessions = kMaxRoutePeers;
inline constexpr std::size_t kMaxSyncSessionBytes = 64u << 20;

// Why a sync request was answered Stopped without touching any state.
enum class SyncRefusal : std::uint8_t {
  NoCaller,             // not from a peer (a local call)
  RequesterMismatch,    // the body names another requester than the caller
  NotNeighbour,         // the caller has no direct connection
  UntrustedCredential,  // a credential peer whose key is not trusted (any more)
  SessionCap,           // the session table is full
  kCount
};
std::string_view to_string(SyncRefusal r);

class PeerRoute final : public peers::RouteTrait, public std::enable_shared_from_this<PeerRoute> {
 public:
  // `ex`: the node's runtime, where the route's tasks run.
  static std::shared_ptr<PeerRoute> create(boost::asio::any_io_executor ex, RoutePeerId my_peer_id,
                                           std::shared_ptr<node::GlobalCtx> ctx, rpc::PeerRpcManager& rpc,
                                           PeerRouteOptions options = {});
  ~PeerRoute() override;
  PeerRoute(const PeerRoute&) = delete;
  PeerRoute& operator=(const PeerRoute&) = delete;

  // Registers OspfRouteRpc and PublicIpv6AddrRpc under the network name and
  // starts the tasks; yields the route id. Fails when already opened or stopped.
  Result<std::uint64_t> open(std::shared_ptr<peers::RouteInterface> iface);
  // Unregisters the services; later requests are answered Stopped.
  void stop();
  bool stopped() const { return stopped_.load(); }

  // Owns `calc` from now on and rebuilds the tables with it.
  void set_route_cost_fn(std::unique_ptr<peers::RouteCostCalculator> calc);

  // RouteTrait
  std::optional<RoutePeerId> get_next_hop_with_policy(RoutePeerId dst, peers::NextHopPolicy policy) const override;
  bool carries_from(RoutePeerId via, RoutePeerId src) const override;
  std::optional<pb::peer_rpc::RoutePeerInfo> get_peer_info(RoutePeerId peer) const override;
  std::optional<RoutePeerId> get_peer_id_by_ipv4(const boost::asio::ip::address_v4& ip) const override;
  std::optional<RoutePeerId> get_peer_id_by_ipv6(const boost::asio::ip::address_v6& ip) const override;
  peers::PeerGroups get_peer_groups(RoutePeerId peer) const override;
  std::vector<peers::RouteEntry> list_routes() const override;
  std::chrono::steady_clock::time_point last_update_time() const override;
  peers::Ipv4CidrSet list_proxy_cidrs() const override;
  std::vector<RoutePeerId> get_foreign_network_owners(
      const std::string& network_name, const std::optional<std::vector<std::uint8_t>>& digest) const override;
  std::optional<RoutePeerId> get_foreign_network_my_peer_id(const std::string& network_name,
                                                           RoutePeerId peer) const override;
  std::string dump() const override;

  // Management read-backs.
  pb::peer_rpc::RouteForeignNetworkInfos list_foreign_network_infos() const;
  pb::peer_rpc::RouteForeignNetworkSummary get_foreign_network_summary() const;
  // Rebuilds the own record and every peer's accepted groups from the configuration.
  boost::asio::awaitable<void> refresh_acl_groups();
  // Rebuilds and announces the own record now rather than at the next routine pass.
  boost::asio::awaitable<void> refresh_my_peer_info();

  // Public IPv6: this node's lease (address with the provider's prefix
  // length), the peers' leased addresses it routes while it holds one, and
  // the peer that granted the lease.
  std::optional<node::Ipv6Inet> get_my_public_ipv6_addr() const { return lease_client_.addr(); }
  std::set<boost::asio::ip::address_v6> get_public_ipv6_routes() const { return lease_client_.routes(); }
  std::optional<RoutePeerId> get_public_ipv6_provider_peer_id() const override { return lease_client_.provider(); }
  PublicIpv6Provider& ipv6_provider() { return *provider_; }

  RoutePeerId my_peer_id() const { return my_peer_id_; }
  // Sync requests this node has sent, over all sessions.
  std::uint64_t sync_requests_sent() const { return sync_requests_sent_.load(); }
  // Requests refused whole, and records of merged requests not taken, by reason.
  std::uint64_t sync_refused(SyncRefusal r) const { return sync_refused_[static_cast<std::size_t>(r)].load(); }
  std::uint64_t records_refused(RecordRefusal r) const { return records_refused_[static_cast<std::size_t>(r)].load(); }
  std::uint64_t foreign_entries_dropped() const { return foreign_dropped_.load(); }
  // The sync sessions held, and what they hold in memory.
  std::size_t sync_session_count() const;
  std::size_t sync_session_bytes() const;
  // Tasks of the route still running (its loops and one per session).
  std::size_t running_tasks() const { return tasks_.running(); }

  // The OspfRouteRpc handler. `caller`: the peer the RPC layer authenticated
  // as the sender; a request without one is refused.
  boost::asio::awaitable<pb::peer_rpc::SyncRouteInfoResponse> handle_sync_route_info(
      std::optional<RoutePeerId> caller, pb::peer_rpc::SyncRouteInfoRequest req);

 private:
  struct Private {};

 public:
  PeerRoute(Private, boost::asio::any_io_executor ex, RoutePeerId my_peer_id, std::shared_ptr<node::GlobalCtx> ctx,
            rpc::PeerRpcManager& rpc, PeerRouteOptions options);

 private:
  using SessionPtr = std::shared_ptr<SyncRouteSession>;

  // Everything a reader may see at once; replaced whole on each rebuild.
  struct Snapshot {
    RouteTable table;
    std::map<RoutePeerId, peers::PeerGroups> groups;
    async::TimePoint last_update{};
  };

  static boost::asio::awaitable<void> routine_loop(std::weak_ptr<PeerRoute> weak);
  static boost::asio::awaitable<void> session_task(std::weak_ptr<PeerRoute> weak, SessionPtr s);
  boost::asio::awaitable<void> routine_once();
  boost::asio::awaitable<void> update_foreign_network_infos();
  // One lease pass while the route lives; false once it is gone.
  static boost::asio::awaitable<bool> ipv6_lease_step(std::weak_ptr<PeerRoute> weak);
  boost::asio::awaitable<void> ipv6_lease_pass();
  void apply_lease_change(const std::optional<Ipv6LeaseClient::AddrChange>& change);

  // *_locked: mu_ held.
  bool update_my_info_locked(const std::vector<RoutePeerId>& peers);
  // This node's record as it stands now, without its version and key.
  ppb::RoutePeerInfo own_record() const;
  // Records this node's connections; true when they changed.
  bool update_own_conn_locked(const std::vector<RoutePeerId>& peers, async::TimePoint now);
  void maintain_sessions_locked(const std::vector<RoutePeerId>& peers);
  // Null when a new session would pass the caps.
  SessionPtr ensure_session_locked(RoutePeerId dst, bool initiator);
  std::shared_ptr<peers::RouteInterface> route_iface() const {
    std::lock_guard lock(mu_);
    return iface_;
  }
  // The steps of handle_sync_route_info before the merge.
  using PeerKeys = std::map<RoutePeerId, std::vector<std::uint8_t>>;
  boost::asio::awaitable<PeerKeys> direct_keys_of(peers::RouteInterface& iface, RoutePeerId from,
                                                  const pb::peer_rpc::SyncRouteInfoRequest& req,
                                                  const std::set<RoutePeerId>& neighbours);
  bool trusts_key_of(RoutePeerId peer, const PeerKeys& keys) const;
  MergeParams merge_params_locked(RoutePeerId from, bool credential, bool secure_mode, const PeerKeys& keys) const;
  std::size_t session_bytes_locked() const;
  void rebuild_locked();
  void expire_locked();
  void wake_all_locked();
  // One warning per peer that newly announces this node's own address.
  void warn_address_conflicts_locked(const RouteTable& prev, const RouteTable& next) const;
  void publish_trusted_keys_locked();
  bool include_locked(RoutePeerId peer) const;
  std::optional<RoutePeerId> select_ipv6_provider_locked() const;
  LeaseStepInput lease_step_input();
  void update_public_ipv6_routes_locked();
  enum class AfterCall { Done, Backoff, DuplicateId };
  AfterCall on_sync_result_locked(SyncRouteSession& s, const BuiltRequest& sent,
                                  const rpc::RpcResult<pb::peer_rpc::SyncRouteInfoResponse>& r);
  std::shared_ptr<const Snapshot> snapshot() const;
  std::string dump_sessions() const;
  std::int64_t now_unix() const;

  const RoutePeerId my_peer_id_;
  const std::shared_ptr<node::GlobalCtx> ctx_;
  rpc::PeerRpcManager& rpc_;
  const std::string network_name_;
  const std::shared_ptr<async::Clock> clock_;
  PeerRouteOptions options_;
  async::TaskSet tasks_;
  std::atomic<bool> stopped_{false};
  std::atomic<std::uint64_t> sync_requests_sent_{0};
  std::array<std::atomic<std::uint64_t>, static_cast<std::size_t>(SyncRefusal::kCount)> sync_refused_{};
  std::array<std::atomic<std::uint64_t>, static_cast<std::size_t>(RecordRefusal::kCount)> records_refused_{};
  std::atomic<std::uint64_t> foreign_dropped_{0};

  mutable std::mutex mu_;
  std::shared_ptr<peers::RouteInterface> iface_;  // guarded by mu_
  SyncedRouteInfo synced_;                       // guarded by mu_
  std::optional<node::GlobalCtx::Reach> announced_reach_;  // guarded by mu_
  std::map<RoutePeerId, SessionPtr> sessions_;   // guarded by mu_
  std::unique_ptr<peers::RouteCostCalculator> cost_;  // guarded by mu_
  pb::peer_rpc::RouteConnBitmap cached_bitmap_;  // guarded by mu_
  std::mt19937_64 rng_;                          // guarded by mu_
  std::uint64_t peer_route_id_ = 0;
  std::optional<async::TimePoint> last_foreign_refresh_;  // guarded by mu_
  Ipv6LeaseClient lease_client_;
  std::unique_ptr<PublicIpv6Provider> provider_;  // set once by create()

  mutable std::mutex snapshot_mu_;
  std::shared_ptr<const Snapshot> snapshot_ = std::make_shared<Snapshot>();  // guarded by snapshot_mu_
};

// The route as the peer manager holds it; an absent route answers nothing.
std::shared_ptr<peers::RouteTrait> route_box_from_arc(std::shared_ptr<PeerRoute> route);

}  // namespace tessarin::route
