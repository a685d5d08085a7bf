#include "instance/seams.h"

#include "base/log.h"
#include "connector/direct.h"
#include "connector/env.h"
#include "connector/hole_punching.h"
#include "connector/manual.h"
#include "connector/peer_host.h"
#include "peer_center/host.h"
#include "peer_center/instance.h"
#include "peers/map/peer_rpc_service.h"

TESSARIN_LOGGER("tessarin::instance::seams")

namespace tessarin::instance {
namespace asio = boost::asio;
namespace punch = connector::punch;

namespace {

// What the adapter reads of the mesh. Holds the peer manager and the route
// weakly: the adapter tasks may outlive the instance's parts by a step while
// they unwind.
class HubMesh final : public nic::MeshView {
 public:
  HubMesh(std::weak_ptr<peers::PeerManager> pm, std::weak_ptr<route::PeerRoute> route)
      : pm_(std::move(pm)), route_(std::move(route)) {}

  std::optional<nic::InetSet> peer_ipv4_addresses() override {
    auto route = route_.lock();
    if (!route) return std::nullopt;
    const auto routes = route->list_routes();
    if (routes.empty()) return std::nullopt;
    nic::InetSet out;
    for (const auto& entry : routes) {
      if (entry.ipv4_addr) out.insert(*entry.ipv4_addr);
    }
    return out;
  }

  std::vector<asio::ip::address> underlay_addresses() override {
    std::vector<asio::ip::address> out;
    auto pm = pm_.lock();
    if (!pm) return out;
    auto add_from = [&](const peers::PeerMap& map) {
      for (uint32_t id : map.list_peers()) {
        const auto conns = map.list_peer_conns(id);
        if (!conns) continue;
        for (const auto& c : *conns) {
          if (!c.tunnel) continue;
          for (const auto* url : {&c.tunnel->resolved_remote_addr, &c.tunnel->remote_addr}) {
            if (!*url) continue;
            if (auto ip = (*url)->ip()) out.push_back(*ip);
          }
        }
      }
    };
    add_from(pm->peer_map());
    if (auto relays = pm->foreign_client_peer_map()) add_from(*relays);
    return out;
  }

  std::optional<nic::Ipv6Cidr> public_ipv6_addr() override {
    auto route = route_.lock();
    return route ? route->get_my_public_ipv6_addr() : std::nullopt;
  }

  nic::Ipv6CidrSet public_ipv6_routes() override {
    nic::Ipv6CidrSet out;
    if (auto route = route_.lock()) {
      for (const auto& a : route->get_public_ipv6_routes()) out.insert(nic::Ipv6Cidr(a, 128));
    }
    return out;
  }

  nic::CidrSet proxy_cidrs() override {
    nic::CidrSet out;
    if (auto route = route_.lock()) {
      for (const auto& cidr : route->list_proxy_cidrs()) out.insert(cidr);
    }
    return out;
  }

 private:
  std::weak_ptr<peers::PeerManager> pm_;
  std::weak_ptr<route::PeerRoute> route_;
};

class PacketHubSeam final : public HubSeam {
 public:
  PacketHubSeam(PeerManagerPtr pm, RoutePtr route)
      : pm_(pm), mesh_(std::make_shared<HubMesh>(pm, route)) {
    pm->set_route(route, [weak = std::weak_ptr(route)](std::shared_ptr<peers::RouteInterface> iface) -> Result<void> {
      auto route = weak.lock();
      if (!route) return make_error("route service not available");
      auto opened = route->open(std::move(iface));
      if (!opened) return std::unexpected(opened.error());
      return Result<void>{};
    });
  }

  std::shared_ptr<nic::MeshPort> mesh_port() override { return pm_->adapter_port(); }
  std::shared_ptr<nic::MeshView> mesh_view() override { return mesh_; }
  asio::awaitable<Result<void>> start() override {
    co_await pm_->start();
    co_return Result<void>{};
  }
  // The peers learn at once that this node goes.
  asio::awaitable<void> clear_resources() override { co_await pm_->say_goodbye(); }
  void stop() override { pm_->stop(); }

 private:
  PeerManagerPtr pm_;
  std::shared_ptr<HubMesh> mesh_;
};

connector::HubHooks hub_hooks(const PeerManagerPtr& pm, const RoutePtr& route) {
  std::weak_ptr<peers::PeerManager> wpm = pm;
  std::weak_ptr<route::PeerRoute> wroute = route;
  return connector::HubHooks{
      .list_routes = [wroute]() -> std::vector<peers::RouteEntry> {
        auto r = wroute.lock();
        return r ? r->list_routes() : std::vector<peers::RouteEntry>{};
      },
      .p2p_demand = [wpm](uint32_t peer) -> std::optional<async::TimePoint> {
        auto pm = wpm.lock();
        return pm ? pm->hub().p2p_demand_at(peer) : std::nullopt;
      },
      .rpc_stub = [wpm](uint32_t peer, const std::string& domain) -> std::optional<rpc::RpcClientStub> {
        auto pm = wpm.lock();
        if (!pm) return std::nullopt;
        return pm->rpc_manager().stub(peer, domain);
      },
      .peer_info_version = [wroute](uint32_t peer) -> std::optional<uint32_t> {
        auto r = wroute.lock();
        if (!r) return std::nullopt;
        auto info = r->get_peer_info(peer);
        return info ? std::optional<uint32_t>(info->version) : std::nullopt;
      },
  };
}

// Traffic that asks for direct paths, as the hub records it.
peers::DemandSignal demand_signal(const PeerManagerPtr& pm) {
  std::weak_ptr<peers::PeerManager> wpm = pm;
  return peers::DemandSignal{
      .version = [wpm]() -> uint64_t {
        auto pm = wpm.lock();
        return pm ? pm->hub().p2p_demand_events() : 0;
      },
      .changed = [wpm](uint64_t seen) -> asio::awaitable<void> {
        auto pm = wpm.lock();
        if (!pm) co_return;
        auto& hub = pm->hub();
        co_await hub.p2p_demand_signal().notified_unless([&hub, seen] { return hub.p2p_demand_events() != seen; });
      },
  };
}

punch::PunchEnv punch_env(asio::any_io_executor ex, std::shared_ptr<node::GlobalCtx> ctx, const PeerManagerPtr& pm,
                          std::shared_ptr<connector::ConnectorPeerHost> host) {
  punch::PunchEnv env;
  env.ex = ex;
  env.clock = ctx->clock();
  env.udp_drops = ctx->listener_params().udp_drops;
  env.ctx = std::move(ctx);
  env.host = std::move(host);
  env.server_sink = make_peer_manager_sink(pm);
  return env;
}

// The configured peer URLs (manual manager), direct paths to peers reached
// through relays (direct manager) and hole punching towards them.
class NodeConnectors final : public ConnectorSeam {
 public:
  NodeConnectors(asio::any_io_executor ex, std::shared_ptr<node::GlobalCtx> ctx, const PeerManagerPtr& pm,
                 const RoutePtr& route)
      : host_(std::make_shared<connector::PeerManagerHost>(pm, hub_hooks(pm, route))),
        manual_(connector::make_connector_env(ctx), host_, ex),
        direct_(connector::make_direct_connector_data(connector::make_connector_env(ctx), host_), ex),
        punch_(punch_env(ex, ctx, pm, host_), demand_signal(pm)) {
    // Peers ask this node for its addresses before they dial it directly.
    auto registry = pm->rpc_manager().rpc_registry();
    if (registry)
      peers::register_direct_connector_service(*registry, ctx,
                                               {.guard = punch_.env().guard, .vouched = punch_.env().vouched_addrs});
    direct_.start();
    punch_.run(registry.get());
  }
  ~NodeConnectors() override { stop(); }

  asio::awaitable<Result<void>> add_connector_by_url(const Url& url) override {
    manual_.add_connector(url);
    co_return Result<void>{};
  }
  void add_connector(const Url& url) override { manual_.add_connector(url); }
  void network_changed() override { manual_.network_changed(); }
  asio::awaitable<Result<void>> remove_connector(const Url& url) override {
    auto r = manual_.remove_connector(url);
    if (!r) co_return std::unexpected(r.error().to_error());
    co_return Result<void>{};
  }
  asio::awaitable<std::vector<ConnectorState>> list_connectors() override {
    std::vector<ConnectorState> out;
    for (auto& c : manual_.collect_connector_urls()) {
      out.push_back({std::move(c.url), std::string(connector::to_string(c.status))});
    }
    co_return out;
  }
  void stop() override {
    manual_.stop();
    direct_.stop();
    punch_.stop();
  }

 private:
  std::shared_ptr<connector::PeerManagerHost> host_;
  connector::ManualConnectorManager manual_;
  connector::DirectConnectorManager direct_;
  connector::HolePunching punch_;
};

class NodePeerCenter final : public PeerCenterSeam {
 public:
  NodePeerCenter(asio::any_io_executor ex, std::shared_ptr<peer_center::PeerCenterHost> host)
      : center_(std::move(ex), std::move(host)) {}
  ~NodePeerCenter() override { stop(); }

  asio::awaitable<void> init() override {
    if (auto r = center_.init(); !r) logger().warn("peer center not started: {}", r.error());
    co_return;
  }
  std::unique_ptr<peers::RouteCostCalculator> route_cost_calculator() override {
    return center_.get_cost_calculator();
  }
  void stop() override { center_.stop(); }

 private:
  peer_center::PeerCenterInstance center_;
};

}  // namespace

std::shared_ptr<HubSeam> make_packet_hub(PeerManagerPtr pm, RoutePtr route) {
  return std::make_shared<PacketHubSeam>(std::move(pm), std::move(route));
}

std::shared_ptr<ConnectorSeam> make_connectors(asio::any_io_executor ex, std::shared_ptr<node::GlobalCtx> ctx,
                                               PeerManagerPtr pm, RoutePtr route) {
  return std::make_shared<NodeConnectors>(std::move(ex), std::move(ctx), pm, route);
}

std::shared_ptr<PeerCenterSeam> make_peer_center(asio::any_io_executor ex, std::shared_ptr<node::GlobalCtx> ctx,
                                                 PeerManagerPtr pm, RoutePtr route) {
  auto host = peer_center::hub_peer_center_host(ctx, pm, route);
  return std::make_shared<NodePeerCenter>(std::move(ex), std::move(host));
}

namespace {

class PeerManagerSink final : public tunnel::TunnelConsumer {
 public:
  explicit PeerManagerSink(std::weak_ptr<peers::PeerManager> pm) : pm_(std::move(pm)) {}
  asio::awaitable<Result<void>> add_tunnel_as_server(tunnel::TunnelPtr tunnel, bool is_directly_connected) override {
    auto pm = pm_.lock();
    if (!pm) co_return make_error("tessarin::peers::peer_manager::PeerManager not available");
    auto r = co_await pm->add_tunnel_as_server(std::move(tunnel), is_directly_connected);
    if (!r) co_return std::unexpected(r.error().to_error());
    co_return Result<void>{};
  }

 private:
  std::weak_ptr<peers::PeerManager> pm_;
};

}  // namespace

std::shared_ptr<tunnel::TunnelConsumer> make_peer_manager_sink(const PeerManagerPtr& pm) {
  return std::make_shared<PeerManagerSink>(pm);
}

}  // namespace tessarin::instance
