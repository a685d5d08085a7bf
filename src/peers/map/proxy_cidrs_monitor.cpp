#include "peers/map/proxy_cidrs_monitor.h"

#include <algorithm>
#include <iterator>

#include "async/periodic.h"
#include "base/log.h"

TESSARIN_LOGGER("tessarin::instance::proxy_cidrs_monitor")

namespace tessarin::peers {

namespace asio = boost::asio;

ProxyCidrsMonitor::ProxyCidrsMonitor(std::weak_ptr<RouteTrait> route, std::shared_ptr<node::GlobalCtx> ctx)
    : route_(std::move(route)), ctx_(std::move(ctx)) {}

asio::awaitable<void> ProxyCidrsMonitor::run(ProxyCidrsMonitor monitor) {
  auto clock = monitor.ctx_->clock();
  return async::run_periodic(
      std::move(clock), kCheckInterval, [monitor = std::move(monitor)]() mutable { return monitor.check(); },
      {.first = async::FirstStep::AfterInterval});
}

bool ProxyCidrsMonitor::check() {
  auto route = route_.lock();
  if (!route) {
    logger().warn("peer manager dropped, stopping ProxyCidrsMonitor");
    return false;
  }
  const auto updated = route->last_update_time();
  auto routes = ctx_->config().get_routes();
  if (last_route_update_ == updated && last_routes_ == routes) return true;
  last_route_update_ = updated;
  last_routes_ = std::move(routes);
  auto change = collect(*route, ctx_->config(), cur_proxy_cidrs_);
  if (!change.added.empty() || !change.removed.empty())
    ctx_->issue_event(node::event::ProxyCidrsUpdated{std::move(change.added), std::move(change.removed)});
  cur_proxy_cidrs_ = std::move(change.cidrs);
  return true;
}

ProxyCidrsChange ProxyCidrsMonitor::collect(const RouteTrait& route, const config::ConfigLoader& config,
                                            const Ipv4CidrSet& previous) {
  ProxyCidrsChange out;
  if (auto routes = config.get_routes()) {
    out.cidrs.insert(routes->begin(), routes->end());
  } else {
    out.cidrs = route.list_proxy_cidrs();
    if (auto portal = config.get_vpn_portal_config()) out.cidrs.insert(portal->client_cidr);
  }
  if (std::ranges::equal(out.cidrs, previous)) return out;
  std::ranges::set_difference(out.cidrs, previous, std::back_inserter(out.added), Ipv4CidrLess{});
  std::ranges::set_difference(previous, out.cidrs, std::back_inserter(out.removed), Ipv4CidrLess{});
  return out;
}

}  // namespace tessarin::peers
