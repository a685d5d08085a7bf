#include "peer_center/jobs.h"

#include <fmt/format.h>

#include "base/log.h"
#include "peer_center/instance.h"
#include "proto/codec.h"

TESSARIN_LOGGER("tessarin::peer_center::instance")

namespace tessarin::peer_center::detail {

namespace asio = boost::asio;
using Svc = pb::peer_rpc::PeerCenterRpc;

namespace {

std::chrono::seconds whole_seconds(async::Duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d); }

std::string result_text(const rpc::RpcError& e) { return "Err(" + e.debug_string() + ")"; }

// A call that timed out is expected on a lossy path and retried by the job.
spdlog::level::level_enum failure_level(const rpc::RpcError& e) {
  return e.kind() == rpc::RpcError::Kind::Timeout ? spdlog::level::warn : spdlog::level::err;
}

}  // namespace

asio::awaitable<void> periodic_job(JobEnv env, JobBody body) {
  for (;;) {
    auto center = co_await select_center_peer(*env.host);
    if (!center) {
      logger().trace("no center peer found, sleep 1 second my_peer_id={}", env.my_peer_id);
      co_await env.clock->sleep_for(kNoCenterRetry);
      continue;
    }
    auto stub = env.host->rpc_client_for(*center, env.network_name);
    if (!stub) {
      logger().error("rpc manager is shutdown, exit periodic job my_peer_id={}", env.my_peer_id);
      co_return;
    }
    logger().trace("run periodic job center_peer={} my_peer_id={}", *center, env.my_peer_id);
    async::Duration delay{};
    {
      auto guard = co_await env.lock->lock();
      delay = co_await body(*center, CenterClient(std::move(*stub)));
    }
    if (delay > async::Duration::zero()) co_await env.clock->sleep_for(delay);
  }
}

asio::awaitable<async::Duration> report_body(std::shared_ptr<ReportState> st, std::uint32_t center,
                                             CenterClient client) {
  pb::peer_rpc::PeerInfoForGlobalMap report;
  report.direct_peers = co_await st->host->list_direct_peers();
  std::set<std::uint32_t> peers;
  for (const auto& [id, info] : report.direct_peers) peers.insert(id);

  if (st->last_center_peer == center && whole_seconds(st->clock->now() - st->last_report_time) < kReportRefresh &&
      st->last_report_peers == peers)
    co_return kReportInterval;

  pb::peer_rpc::ReportPeersRequest req;
  req.my_peer_id = st->my_peer_id;
  req.peer_infos = std::move(report);
  auto r = co_await client.call<Svc::ReportPeers>(rpc::BaseController{}, std::move(req));
  if (r) {
    st->last_center_peer = center;
    st->last_report_peers = std::move(peers);
    st->last_report_time = st->clock->now();
  } else {
    logger().log(failure_level(r.error()), "report peers to center server got error result: {}",
                 result_text(r.error()));
  }
  co_return kReportInterval;
}

asio::awaitable<async::Duration> fetch_body(std::shared_ptr<FetchState> st, std::uint32_t, CenterClient client) {
  auto& state = *st->map;
  if (whole_seconds(st->clock->now() - state.update_time.load()) > kFetchFullAfter) state.digest.store(0);

  pb::peer_rpc::GetGlobalPeerMapRequest req;
  req.digest = state.digest.load();
  auto r = co_await client.call<Svc::GetGlobalPeerMap>(rpc::BaseController{}, req);
  if (!r) {
    logger().log(failure_level(r.error()), "get global info from center server got error result: {}",
                 result_text(r.error()));
    co_return kFetchRetry;
  }
  // Empty: the center's digest matched ours.
  if (r->global_peer_map.empty() && !r->digest) co_return kFetchInterval;

  pb::peer_rpc::GlobalPeerMap fetched;
  fetched.map = std::move(r->global_peer_map);
  // What a peer sent goes to the log as text only at trace.
  logger().info("get global info from center server: {} peers, digest: {}", fetched.map.size(),
                r->digest ? fmt::format("Some({})", *r->digest) : std::string("None"));
  if (logger().should_log(spdlog::level::trace)) logger().trace("global info: {}", proto::debug_text(fetched));
  state.map.with([&](pb::peer_rpc::GlobalPeerMap& m) { m = std::move(fetched); });
  state.digest.store(r->digest.value_or(0));
  state.update_time.store(st->clock->now());
  co_return kFetchInterval;
}

}  // namespace tessarin::peer_center::detail
