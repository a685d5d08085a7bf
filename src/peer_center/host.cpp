#include "peer_center/host.h"

#include <algorithm>

namespace tessarin::peer_center {

namespace asio = boost::asio;

std::optional<pb::peer_rpc::DirectConnectedPeerInfo> direct_peer_info(const std::vector<peers::PeerConnInfo>& conns) {
  std::optional<std::uint32_t> best_us;
  for (const auto& c : conns) {
    if (!c.stats) continue;
    best_us = std::min(best_us.value_or(c.stats->latency_us), c.stats->latency_us);
  }
  if (!best_us) return std::nullopt;
  pb::peer_rpc::DirectConnectedPeerInfo info;
  info.latency_ms = static_cast<std::int32_t>(std::max<std::uint32_t>(*best_us / 1000, 1));
  return info;
}

DirectPeers collect_direct_peers(const peers::PeerMap& map) {
  DirectPeers out;
  for (std::uint32_t id : map.list_peers()) {
    auto conns = map.list_peer_conns(id);
    if (!conns) continue;
    if (auto info = direct_peer_info(*conns)) out.emplace(id, *info);
  }
  return out;
}

namespace {

// Weak references only: the center's jobs hold the host for as long as
// they run.
class HubHost final : public PeerCenterHost {
 public:
  HubHost(std::weak_ptr<node::GlobalCtx> ctx, const std::shared_ptr<peers::PeerManager>& pm,
          std::weak_ptr<peers::RouteTrait> route)
      : ctx_(std::move(ctx)), pm_(pm), route_(std::move(route)), my_peer_id_(pm->my_peer_id()) {}

  asio::awaitable<DirectPeers> list_direct_peers() override {
    auto pm = pm_.lock();
    if (!pm) co_return DirectPeers{};
    co_return collect_direct_peers(pm->peer_map());
  }
  std::uint32_t my_peer_id() const override { return my_peer_id_; }
  std::shared_ptr<node::GlobalCtx> global_ctx() const override { return ctx_.lock(); }
  std::shared_ptr<rpc::ServiceRegistry> rpc_registry() override {
    auto pm = pm_.lock();
    return pm ? pm->rpc_manager().rpc_registry() : nullptr;
  }
  std::optional<rpc::RpcClientStub> rpc_client_for(std::uint32_t peer, std::string domain_name) override {
    auto pm = pm_.lock();
    if (!pm) return std::nullopt;
    return pm->rpc_manager().stub(peer, std::move(domain_name));
  }
  asio::awaitable<std::vector<peers::RouteEntry>> list_routes() override {
    auto route = route_.lock();
    co_return route ? route->list_routes() : std::vector<peers::RouteEntry>{};
  }

 private:
  const std::weak_ptr<node::GlobalCtx> ctx_;
  const std::weak_ptr<peers::PeerManager> pm_;
  const std::weak_ptr<peers::RouteTrait> route_;
  const std::uint32_t my_peer_id_;
};

// The entry is locked only inside a synchronous step, never across a wait,
// so a job never keeps a removed network alive.
class ForeignEntryHost final : public PeerCenterHost {
 public:
  explicit ForeignEntryHost(const std::shared_ptr<peers::ForeignNetworkEntry>& entry)
      : entry_(entry), ctx_(entry->ctx()), my_peer_id_(entry->my_peer_id()) {}

  asio::awaitable<DirectPeers> list_direct_peers() override {
    auto entry = entry_.lock();
    if (!entry) co_return DirectPeers{};
    co_return collect_direct_peers(*entry->peer_map());
  }
  std::uint32_t my_peer_id() const override { return my_peer_id_; }
  std::shared_ptr<node::GlobalCtx> global_ctx() const override { return ctx_.lock(); }
  std::shared_ptr<rpc::ServiceRegistry> rpc_registry() override {
    auto entry = entry_.lock();
    return entry ? entry->rpc_manager().rpc_registry() : nullptr;
  }
  std::optional<rpc::RpcClientStub> rpc_client_for(std::uint32_t peer, std::string domain_name) override {
    auto entry = entry_.lock();
    if (!entry) return std::nullopt;
    return entry->rpc_manager().stub(peer, std::move(domain_name));
  }
  asio::awaitable<std::vector<peers::RouteEntry>> list_routes() override {
    std::vector<std::shared_ptr<peers::RouteTrait>> routes;
    if (auto entry = entry_.lock()) routes = entry->peer_map()->list_routes();
    co_return routes.empty() ? std::vector<peers::RouteEntry>{} : routes.front()->list_routes();
  }

 private:
  const std::weak_ptr<peers::ForeignNetworkEntry> entry_;
  const std::weak_ptr<node::GlobalCtx> ctx_;
  const std::uint32_t my_peer_id_;
};

}  // namespace

std::shared_ptr<PeerCenterHost> hub_peer_center_host(std::weak_ptr<node::GlobalCtx> ctx,
                                                     const std::shared_ptr<peers::PeerManager>& pm,
                                                     std::weak_ptr<peers::RouteTrait> route) {
  return std::make_shared<HubHost>(std::move(ctx), pm, std::move(route));
}

std::shared_ptr<PeerCenterHost> foreign_entry_peer_center_host(
    const std::shared_ptr<peers::ForeignNetworkEntry>& entry) {
  return std::make_shared<ForeignEntryHost>(entry);
}

}  // namespace tessarin::peer_center
