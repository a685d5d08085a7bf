// Watches the route for changes of the IPv4 subnets that must be routed into
// the virtual adapter (the subnets peers proxy, or the configured routes) and
// announces each change as one ProxyCidrsUpdated event on the node's bus.
//
// The check runs once a second but recomputes the set only when the route's
// last update time or the configured routes moved.
//
// Lifetime: holds the route weakly (it goes with the peer manager) and stops
// once it is gone; the node instance owns the task running run().
// Thread-safety: one task uses a monitor; collect() may be called from any.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "node/global_ctx.h"
#include "peers/map/route_trait.h"

namespace tessarin::peers {

struct ProxyCidrsChange {
  std::vector<boost::asio::ip::network_v4> added;    // ascending
  Ipv4CidrSet cidrs;                                  // the new set
  std::vector<boost::asio::ip::network_v4> removed;  // ascending
};

class ProxyCidrsMonitor {
 public:
  static constexpr std::chrono::seconds kCheckInterval{1};

  ProxyCidrsMonitor(std::weak_ptr<RouteTrait> route, std::shared_ptr<node::GlobalCtx> ctx);

  // Sleeps a second, then checks, until the route is gone.
  static boost::asio::awaitable<void> run(ProxyCidrsMonitor monitor);
  // One check; false (and a warning) once the route is gone.
  bool check();

  // The set to route: the configured routes when there are any (an empty
  // list included), else the proxied subnets plus the VPN portal's client
  // range; with what was added and removed since `previous`. Also what the
  // adapter's route updater reads to resynchronise.
  static ProxyCidrsChange collect(const RouteTrait& route, const config::ConfigLoader& config,
                                  const Ipv4CidrSet& previous);

  const Ipv4CidrSet& cur_proxy_cidrs() const { return cur_proxy_cidrs_; }

 private:
  std::weak_ptr<RouteTrait> route_;
  std::shared_ptr<node::GlobalCtx> ctx_;
  Ipv4CidrSet cur_proxy_cidrs_;
  std::optional<std::chrono::steady_clock::time_point> last_route_update_;
  std::optional<std::vector<boost::asio::ip::network_v4>> last_routes_;
};

}  // namespace tessarin::peers
