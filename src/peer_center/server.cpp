#include "peer_center/server.h"

#include <array>

#include "async/periodic.h"
#include "base/byte_order.h"
#include "base/log.h"
#include "base/siphash.h"
#include "rpc/stub.h"

TESSARIN_LOGGER("tessarin::peer_center::server")

namespace tessarin::peer_center {

namespace asio = boost::asio;

namespace {

bool expired(async::TimePoint then, async::TimePoint now) {
  return std::chrono::duration_cast<std::chrono::seconds>(now - then) >= kLinkExpiry;
}

std::size_t links_of(const std::map<SrcDstPeerPair, PeerCenterInfoEntry>& links, std::uint32_t src) {
  auto first = links.lower_bound({src, 0});
  auto it = first;
  while (it != links.end() && it->first.src == src) ++it;
  return static_cast<std::size_t>(std::distance(first, it));
}

}  // namespace

std::uint64_t global_peer_map_digest(const std::map<SrcDstPeerPair, PeerCenterInfoEntry>& links) {
  SipHasher13 h(0, 0);
  for (const auto& [pair, entry] : links) {
    std::array<std::uint8_t, 8> rec;
    store_u32_le(rec.data(), pair.src);
    store_u32_le(rec.data() + 4, pair.dst);
    h.write(rec);
  }
  return h.finish();
}

PeerCenterServer::PeerCenterServer(asio::any_io_executor ex, std::shared_ptr<async::Clock> clock,
                                   PeerCenterLimits limits)
    : clock_(std::move(clock)), limits_(limits), tasks_(std::move(ex)) {
  async::spawn_periodic(
      tasks_, clock_, kServerCleanupPeriod,
      async::while_alive(std::weak_ptr(data_), [clock = clock_](Data& data) { cleanup_data(data, clock->now()); }),
      "peer center cleanup", {.first = async::FirstStep::AfterInterval});
}

PeerCenterServer::~PeerCenterServer() { stop(); }

void PeerCenterServer::stop() { tasks_.stop(); }

void PeerCenterServer::report_peers(std::uint32_t sender, const pb::peer_rpc::ReportPeersRequest& report) {
  logger().debug("receive report_peers");
  if (report.my_peer_id != sender)
    logger().trace("report_peers names peer {}, stored under its sender {}", report.my_peer_id, sender);
  struct Refused {
    bool reporter = false;
    std::size_t links = 0;
  } refused;
  data_->with([&](PeerCenterServerData& d) {
    const auto now = clock_->now();
    auto rt = d.peer_report_time.find(sender);
    if (rt == d.peer_report_time.end() && d.peer_report_time.size() >= limits_.max_reporters) {
      ++d.refused_reporters;
      refused.reporter = true;
      return;
    }
    d.peer_report_time[sender] = now;
    if (report.peer_infos) {
      std::size_t mine = links_of(d.global_peer_map, sender);
      for (const auto& [dst, info] : report.peer_infos->direct_peers) {
        auto [it, fresh] = d.global_peer_map.try_emplace({sender, dst});
        if (fresh && (mine >= limits_.max_links_per_reporter || d.global_peer_map.size() > limits_.max_links)) {
          d.global_peer_map.erase(it);
          ++d.refused_links;
          ++refused.links;
          continue;
        }
        if (fresh) ++mine;
        it->second = {info, clock_->now()};
      }
    }
    d.digest = global_peer_map_digest(d.global_peer_map);
  });
  if (refused.reporter) {
    logger().debug("report_peers from {} refused: {} reporters already", sender, limits_.max_reporters);
  } else if (refused.links > 0) {
    logger().debug("report_peers from {}: {} new links over the cap dropped", sender, refused.links);
  }
}

pb::peer_rpc::GetGlobalPeerMapResponse PeerCenterServer::get_global_peer_map(
    const pb::peer_rpc::GetGlobalPeerMapRequest& req) const {
  return data_->with([&](const PeerCenterServerData& d) {
    pb::peer_rpc::GetGlobalPeerMapResponse out;
    if (req.digest != 0 && req.digest == d.digest) return out;
    for (const auto& [pair, entry] : d.global_peer_map)
      out.global_peer_map[pair.src].direct_peers[pair.dst] = entry.info;
    out.digest = d.digest;
    return out;
  });
}

void PeerCenterServer::cleanup() { cleanup_data(*data_, clock_->now()); }

void PeerCenterServer::cleanup_data(Data& data, async::TimePoint now) {
  data.with([&](PeerCenterServerData& d) {
    std::erase_if(d.peer_report_time, [&](const auto& kv) { return expired(kv.second, now); });
    std::erase_if(d.global_peer_map, [&](const auto& kv) { return expired(kv.second.update_time, now); });
  });
}

asio::awaitable<rpc::RpcResult<pb::peer_rpc::ReportPeersResponse>> PeerCenterServer::handle(
    Service::ReportPeers, rpc::BaseController ctrl, pb::peer_rpc::ReportPeersRequest req) {
  // Only a peer RPC transport can say who is reporting; anything else has no
  // links of its own to report.
  if (!ctrl.caller_peer_id) co_return rpc::rpc_error(rpc::RpcError::execution("report_peers needs the caller's peer id"));
  report_peers(*ctrl.caller_peer_id, req);
  co_return pb::peer_rpc::ReportPeersResponse{};
}

asio::awaitable<rpc::RpcResult<pb::peer_rpc::GetGlobalPeerMapResponse>> PeerCenterServer::handle(
    Service::GetGlobalPeerMap, rpc::BaseController, pb::peer_rpc::GetGlobalPeerMapRequest req) {
  co_return get_global_peer_map(req);
}

rpc::ServiceKey peer_center_service_key(const std::string& network_name) {
  return {network_name, std::string(PeerCenterServer::Service::kName), std::string(PeerCenterServer::Service::kName)};
}

std::shared_ptr<rpc::ServiceHandler> make_peer_center_service(std::shared_ptr<PeerCenterServer> server) {
  return rpc::make_service_server<PeerCenterServer::Service>(std::move(server));
}

}  // namespace tessarin::peer_center
