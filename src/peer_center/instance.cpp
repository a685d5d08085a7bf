#include "peer_center/instance.h"

#include <algorithm>

#include "peer_center/jobs.h"

namespace tessarin::peer_center {

namespace asio = boost::asio;

PeerCenterInstance::PeerCenterInstance(asio::any_io_executor ex, std::shared_ptr<PeerCenterHost> host,
                                       PeerCenterLimits limits)
    : host_(std::move(host)),
      my_peer_id_(host_->my_peer_id()),
      network_name_(host_->global_ctx()->get_network_identity().network_name),
      clock_(host_->global_ctx()->clock()),
      state_(std::make_shared<GlobalPeerMapState>(clock_->now())),
      server_(std::make_shared<PeerCenterServer>(ex, clock_, limits)),
      tasks_(ex) {}

PeerCenterInstance::~PeerCenterInstance() { stop(); }

Result<void> PeerCenterInstance::init() {
  if (tasks_.stopped()) return make_error("peer center stopped");
  if (started_.exchange(true)) return make_error("peer center already started");
  auto registry = host_->rpc_registry();
  if (!registry) return make_error("rpc manager is shutdown");
  registry->register_service(make_peer_center_service(server_), network_name_);
  registry_.with([&](auto& r) { r = registry; });

  detail::JobEnv env{host_, clock_, lock_, my_peer_id_, network_name_};
  auto fetch = std::make_shared<detail::FetchState>(detail::FetchState{state_, clock_});
  tasks_.spawn(detail::periodic_job(env, [fetch](std::uint32_t center, detail::CenterClient client) {
                 return detail::fetch_body(fetch, center, std::move(client));
               }),
               "peer center fetch");
  auto report = std::make_shared<detail::ReportState>();
  report->host = host_;
  report->clock = clock_;
  report->my_peer_id = my_peer_id_;
  report->last_report_time = clock_->now();
  tasks_.spawn(detail::periodic_job(env, [report](std::uint32_t center, detail::CenterClient client) {
                 return detail::report_body(report, center, std::move(client));
               }),
               "peer center report");
  return {};
}

void PeerCenterInstance::stop() {
  tasks_.stop();
  server_->stop();
  auto registry = registry_.with([](auto& r) { return std::exchange(r, {}).lock(); });
  if (registry) registry->unregister(peer_center_service_key(network_name_));
}

std::unique_ptr<peers::RouteCostCalculator> PeerCenterInstance::get_cost_calculator() const {
  return std::make_unique<PeerCenterCostCalculator>(state_);
}

std::shared_ptr<PeerCenterInstanceService> PeerCenterInstance::get_rpc_service() const {
  return std::make_shared<PeerCenterInstanceService>(state_);
}

asio::awaitable<std::optional<std::uint32_t>> select_center_peer(PeerCenterHost& host) {
  const auto routes = co_await host.list_routes();
  if (routes.empty()) co_return std::nullopt;
  std::uint32_t center = host.my_peer_id();
  for (const auto& r : routes) {
    if (r.feature_flag && r.feature_flag->is_public_server) continue;
    center = std::min(center, r.peer_id);
  }
  co_return center;
}

}  // namespace tessarin::peer_center
