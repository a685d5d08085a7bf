// The center side of PeerCenterRpc: every node of the network reports its
// direct links with their latency, and fetches the whole link map, asking
// for it only when the digest over the set of links has changed. Links not
// reported again for 180 s expire.
//
// Reports are keyed by the peer that sent them (authenticated by the peer
// RPC transport), never by the id the report names, so a peer can speak only
// for its own links; the number of links and reporters is capped.
//
// Lifetime: the clean-up task holds the data weakly; stop() (or destroying
// the server) ends it. Thread-safety: every member may be called from any
// thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <tuple>

#include <boost/asio.hpp>

#include "async/clock.h"
#include "async/task_set.h"
#include "base/guarded.h"
#include "pb/peer_rpc.pb.h"
#include "rpc/error.h"
#include "rpc/registry.h"

namespace tessarin::peer_center {

inline constexpr std::chrono::seconds kLinkExpiry{180};
inline constexpr std::chrono::seconds kServerCleanupPeriod{10};

// What the reporters of one network may make the center hold.
struct PeerCenterLimits {
  std::size_t max_links_per_reporter = 1024;
  std::size_t max_links = 64 * 1024;
  std::size_t max_reporters = 16 * 1024;
};

// One reported link: `src` is connected to `dst`.
struct SrcDstPeerPair {
  std::uint32_t src = 0;
  std::uint32_t dst = 0;
  auto operator<=>(const SrcDstPeerPair&) const = default;
};

struct PeerCenterInfoEntry {
  pb::peer_rpc::DirectConnectedPeerInfo info;
  async::TimePoint update_time{};
};

// SipHash-1-3 under the all-zero key over the pairs in ascending order, each
// as src then dst, 4 bytes little-endian apiece. Clients compare it across
// fetches, so it depends only on the set of pairs.
std::uint64_t global_peer_map_digest(const std::map<SrcDstPeerPair, PeerCenterInfoEntry>& links);

struct PeerCenterServerData {
  std::map<SrcDstPeerPair, PeerCenterInfoEntry> global_peer_map;  // ordered as the digest wants
  std::map<std::uint32_t, async::TimePoint> peer_report_time;
  std::uint64_t digest = 0;  // of global_peer_map as of the last report
  std::uint64_t refused_links = 0;
  std::uint64_t refused_reporters = 0;
};

class PeerCenterServer {
 public:
  using Service = pb::peer_rpc::PeerCenterRpc;

  PeerCenterServer(boost::asio::any_io_executor ex, std::shared_ptr<async::Clock> clock,
                   PeerCenterLimits limits = {});
  ~PeerCenterServer();
  PeerCenterServer(const PeerCenterServer&) = delete;
  PeerCenterServer& operator=(const PeerCenterServer&) = delete;

  // Ends the clean-up task.
  void stop();

  // Stores `sender`'s links (`report.my_peer_id` is not trusted) and
  // recomputes the digest. Links `sender` no longer reports stay until they
  // expire. A new link over a cap, or a new reporter over its cap, is
  // dropped and counted.
  void report_peers(std::uint32_t sender, const pb::peer_rpc::ReportPeersRequest& report);
  // Nothing (no map, no digest) when `digest` is nonzero and current; the
  // whole map with the current digest otherwise.
  pb::peer_rpc::GetGlobalPeerMapResponse get_global_peer_map(const pb::peer_rpc::GetGlobalPeerMapRequest& req) const;
  // Drops report times and links 180 s old or older; the digest stays.
  void cleanup();

  // A copy, for tests and management.
  PeerCenterServerData snapshot() const { return data_->load(); }

  // The RPC handlers; report_peers needs the caller's peer id.
  boost::asio::awaitable<rpc::RpcResult<pb::peer_rpc::ReportPeersResponse>> handle(
      Service::ReportPeers, rpc::BaseController ctrl, pb::peer_rpc::ReportPeersRequest req);
  boost::asio::awaitable<rpc::RpcResult<pb::peer_rpc::GetGlobalPeerMapResponse>> handle(
      Service::GetGlobalPeerMap, rpc::BaseController ctrl, pb::peer_rpc::GetGlobalPeerMapRequest req);

 private:
  using Data = Guarded<PeerCenterServerData>;
  static void cleanup_data(Data& data, async::TimePoint now);

  const std::shared_ptr<async::Clock> clock_;
  const PeerCenterLimits limits_;
  std::shared_ptr<Data> data_ = std::make_shared<Data>();
  async::TaskSet tasks_;
};

// The key the server is registered under for `network_name`.
rpc::ServiceKey peer_center_service_key(const std::string& network_name);
// The RPC glue over `server`, to register under the network name.
std::shared_ptr<rpc::ServiceHandler> make_peer_center_service(std::shared_ptr<PeerCenterServer> server);

}  // namespace tessarin::peer_center
