#include "route/ipv6_provider.h"

#include "base/log.h"
#include "route/peer_route.h"

TESSARIN_LOGGER("tessarin::route::ipv6_provider")

namespace tessarin::route {

PublicIpv6Provider::PublicIpv6Provider(boost::asio::any_io_executor ex, std::weak_ptr<node::GlobalCtx> ctx,
                                       std::weak_ptr<PeerRoute> route)
    : ctx_(std::move(ctx)), route_(std::move(route)), tasks_(std::move(ex)) {}

asio::awaitable<bool> PublicIpv6Provider::reconcile() { return reconcile_with(ctx_, route_); }

asio::awaitable<bool> PublicIpv6Provider::reconcile_with(std::weak_ptr<node::GlobalCtx> weak_ctx,
                                                         std::weak_ptr<PeerRoute> weak_route) {
  bool changed = false;
  if (auto ctx = weak_ctx.lock()) {
    changed = ctx->set_ipv6_public_addr_prefix(std::nullopt);
    changed = ctx->set_ipv6_public_addr_provider_feature(false) || changed;
  }
  if (changed) {
    logger().debug("public ipv6 provider state cleared");
    if (auto route = weak_route.lock()) co_await route->refresh_my_peer_info();
  }
  co_return changed;
}

void PublicIpv6Provider::start() {
  if (started_.exchange(true)) return;
  tasks_.spawn(reconcile_loop(ctx_, route_), "public_ipv6_provider");
}

void PublicIpv6Provider::stop() { tasks_.stop(); }

bool PublicIpv6Provider::running() const { return started_.load(); }

asio::awaitable<void> PublicIpv6Provider::reconcile_loop(std::weak_ptr<node::GlobalCtx> weak_ctx,
                                                         std::weak_ptr<PeerRoute> weak_route) {
  std::optional<node::EventBusReceiver> events;
  if (auto ctx = weak_ctx.lock()) events.emplace(ctx->subscribe());
  if (!events) co_return;
  for (;;) {
    auto ev = co_await events->recv();
    if (!ev && ev.error().code == async::Errc::closed) co_return;
    // A lag may have hidden a patch: reconcile then too.
    if (!ev || std::holds_alternative<node::event::ConfigPatched>(*ev)) co_await reconcile_with(weak_ctx, weak_route);
  }
}

}  // namespace tessarin::route
