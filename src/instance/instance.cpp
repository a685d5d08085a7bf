#include "instance/instance.h"

#include <random>

#include "acl/filter.h"
#include "async/oneshot.h"
#include "base/log.h"
#include "config/flags.h"
#include "gateway/kcp_proxy.h"
#include "gateway/quic_proxy.h"
#include "instance/acl_view.h"
#include "instance/effective_acl.h"
#include "nat/collector.h"
#include "peers/map/credential_manager.h"
#include "peer_center/foreign_entry.h"
#include "route/foreign_entry_route.h"
#include "peers/map/proxy_cidrs_monitor.h"
#include "platform/fd_limit.h"
#include "route/peer_route.h"

TESSARIN_LOGGER("tessarin::instance::instance")

namespace tessarin::instance {
namespace asio = boost::asio;

namespace {

node::GlobalCtx::Services system_services(node::GlobalCtx::Services s) {
  if (!s.make_credential_manager) {
    s.make_credential_manager = [clock = s.clock](std::optional<std::filesystem::path> file) {
      return std::make_shared<peers::CredentialManager>(std::move(file), clock);
    };
  }
  if (!s.make_acl_filter) {
    auto clock = s.clock;
    s.make_acl_filter = [clock](const asio::any_io_executor& ex) { return std::make_shared<acl::AclFilter>(ex, clock); };
  }
  return s;
}

// The addresses of the configured peers that the tunnels run over: a peer's
// announced subnet must not route them into the adapter. Host names are left
// to the connected-subnet and default-route checks.
std::vector<asio::ip::address_v4> configured_peer_ipv4s(const config::ConfigLoader& cfg) {
  std::vector<asio::ip::address_v4> out;
  for (const auto& p : cfg.get_peers()) {
    if (auto ip = p.uri.ipv4()) out.push_back(*ip);
  }
  return out;
}

uint32_t random_peer_id() {
  std::random_device rd;
  return static_cast<uint32_t>(rd());
}

// The adapter's queues, and the outbox's lanes over them: one per runtime
// worker, so separate flows are read and written side by side.
size_t adapter_queues(const config::FlagsInConfig& flags) {
  return config::runtime_workers(flags.multi_thread, flags.multi_thread_count);
}

}  // namespace

Result<std::shared_ptr<Instance>> Instance::create(asio::any_io_executor ex, config::TomlConfigLoader config,
                                                   InstanceOptions options) {
  auto services = options.services;
  if (options.use_system_services) {
    services = system_services(std::move(services));
    if (!options.services.make_stun_collector) {
      services.make_stun_collector = [ex, clock = services.clock] {
        nat::NatInfoCollector::Options o;
        o.clock = clock;
        return std::make_shared<nat::NatInfoCollector>(ex, std::move(o));
      };
    }
  }
  // The dump goes to the log: secrets never do.
  const std::string dump = config.dump_redacted();
  auto ctx = node::GlobalCtx::create(ex, std::move(config), std::move(services));
  logger().info("[INIT] instance creating. config: {}", dump);

  const int32_t algo = static_cast<int32_t>(ctx->get_flags().data_compress_algo);
  if (algo != 1 && algo != 2) {
    ctx->stop();
    return make_error(std::string(kBadCompressText));
  }
  return std::make_shared<Instance>(Private{}, std::move(ex), std::move(ctx), std::move(options));
}

Instance::Instance(Private, asio::any_io_executor ex, std::shared_ptr<node::GlobalCtx> ctx, InstanceOptions options)
    : ex_(ex), ctx_(std::move(ctx)), inst_name_(ctx_->get_inst_name()), id_(ctx_->get_id()),
      my_peer_id_(random_peer_id()), platform_(std::move(options.platform)), gateway_options_(options.gateway),
      received_(std::make_shared<peers::PacketRecvChan::element_type>(kPeerPacketCapacity)),
      sessions_(std::make_shared<peers::PeerSessionStore>(ctx_->clock())), nic_tasks_(ex), link_tasks_(ex),
      static_nic_(std::make_unique<async::TaskSet>(ex)) {
  const auto identity = ctx_->get_network_identity();
  if (!ctx_->relay_network_whitelist_match(identity.network_name)) ctx_->set_avoid_relay_data(true);

  const auto hosting = options.foreign_limits.value_or(ctx_->config().get_hosting_limits());
  const auto flags = ctx_->get_flags();
  foreign_client_ = std::make_shared<peers::ForeignNetworkClientMap>(ctx_, ex_, received_, my_peer_id_);
  foreign_manager_ = peers::ForeignNetworkManager::create(peers::ForeignNetworkManagerParams{
      .deps = {.ex = ex_, .ctx = ctx_, .sessions = sessions_},
      .my_peer_id = my_peer_id_,
      .hub_chan = received_,
      .limits = hosting,
      .services = route::foreign_entry_route_services(),
      .peer_center = peer_center::foreign_entry_peer_center(),
  });
  pm_ = std::make_shared<peers::PeerManager>(peers::PeerManagerParams{
      .deps = {.ex = ex_, .ctx = ctx_, .sessions = sessions_},
      .my_peer_id = my_peer_id_,
      .packet_recv_chan = received_,
      .foreign_host = foreign_manager_,
      .foreign_client = foreign_client_,
      .max_direct_conns_per_peer = hosting.max_direct_conns_per_peer,
      .adapter_lanes = flags.no_tun ? 1 : adapter_queues(flags),
  });
  route_ = route::PeerRoute::create(ex_, my_peer_id_, ctx_, pm_->rpc_manager());
  foreign_manager_->set_owners_lookup(route::foreign_network_owners(route_));
  foreign_client_->start();
  hub_ = options.seams.hub ? options.seams.hub(pm_, route_) : make_packet_hub(pm_, route_);
  if (auto filter = std::dynamic_pointer_cast<acl::AclFilter>(ctx_->get_acl_filter())) {
    filter->set_peer_view(make_acl_view(route_, ctx_));
  }

  tunnel_sink_ = make_peer_manager_sink(pm_);
  listeners_ = std::make_unique<tunnel::ListenerManager>(
      ex_, ctx_, tunnel_sink_, tunnel::ListenerManager::Options{.clock = ctx_->clock()});
  connectors_ = options.seams.connectors ? options.seams.connectors(ctx_, pm_, route_)
                                         : make_connectors(ex_, ctx_, pm_, route_);
  peer_center_ = options.seams.peer_center ? options.seams.peer_center(ctx_, pm_, route_)
                                           : make_peer_center(ex_, ctx_, pm_, route_);
}

Instance::~Instance() { stop(); }

std::string Instance::dev_name() const {
  auto ctx = nic_slot_->ctx;
  return ctx ? ctx->interface_name() : std::string();
}

asio::awaitable<Result<void>> Instance::run() {
  auto cfg_provider = ctx_->config().get_ipv6_public_addr_provider();
  // This node has no public-IPv6 provider: the role is refused up front.
  if (cfg_provider) co_return make_error(std::string(kProviderText));
  co_await route_->ipv6_provider().reconcile();
  if (cfg_provider && !ctx_->config().get_ipv6_public_addr_prefix()) route_->ipv6_provider().start();

  raise_descriptor_limit();
  if (auto r = co_await start_listeners(); !r) co_return r;
  if (auto r = co_await start_hub(); !r) co_return r;

  // Until an adapter is in place (or for good, without one), packets for the
  // host are dropped rather than queued in front of the hub.
  nic_slot_->set_mock(ex_, hub_->mesh_port());
  logger().debug("nic ctx cleared.");
  if (auto r = co_await start_adapter(); !r) co_return r;
  // Announces the subnets that the adapter's route updater installs.
  nic_tasks_.spawn(peers::ProxyCidrsMonitor::run(peers::ProxyCidrsMonitor(route_, ctx_)), "proxy cidrs monitor");

  if (auto r = co_await start_gateway(); !r) co_return r;

  co_await peer_center_->init();
  if (auto calc = peer_center_->route_cost_calculator()) route_->set_route_cost_fn(std::move(calc));

  for (const auto& peer : ctx_->config().get_peers()) {
    if (auto r = co_await connectors_->add_connector_by_url(peer.uri); !r) co_return r;
  }
  // With this system's devices, links and routes coming back redial at once.
  if (!platform_) {
    if (auto events = platform::open_link_events(ex_)) {
      link_tasks_.spawn(watch_links(std::move(*events), connectors_), "link events");
    } else {
      logger().warn("links coming back wait for the reconnect tick: {}", events.error().full_text());
    }
  }
  co_return Result<void>{};
}

asio::awaitable<void> Instance::watch_links(std::unique_ptr<platform::LinkEvents> events,
                                            std::weak_ptr<ConnectorSeam> connectors) {
  while (co_await events->next()) {
    auto c = connectors.lock();
    if (!c) co_return;
    c->network_changed();
  }
}

void Instance::raise_descriptor_limit() {
  const auto limits = foreign_manager_->limits();
  const uint64_t need = config::descriptors_needed(limits);
  const auto got = platform::raise_fd_limit(need);
  if (got.met) {
    logger().info("open file limit {} (hard {}) covers the {} that hosting up to {} peers needs", got.soft, got.hard,
                  need, limits.max_peers);
  } else {
    logger().warn("open file limit {} (hard {}) is below the {} that hosting up to {} peers needs: lower "
                  "max_peers in [hosting] or raise the hard limit",
                  got.soft, got.hard, need, limits.max_peers);
  }
}

asio::awaitable<Result<void>> Instance::start_listeners() {
  if (auto r = co_await listeners_->prepare_listeners(); !r) co_return r;
  co_return co_await listeners_->run();
}

asio::awaitable<Result<void>> Instance::start_hub() { co_return co_await hub_->start(); }

asio::awaitable<Result<void>> Instance::start_adapter() {
  const auto flags = ctx_->get_flags();
  nic::AdapterTaskParams p{
      .ex = ex_,
      // With the host firewall, unless the operator keeps it to himself: the
      // node admits its adapter's traffic, as the adapter is there to carry
      // it to the host.
      .platform = platform_ ? *platform_ : nic::system_platform(!flags.disable_firewall_rules),
      .deps =
          {
              .mesh = hub_->mesh_port(),
              .view = hub_->mesh_view(),
              .clock = ctx_->clock(),
              .subscribe = [weak = std::weak_ptr(ctx_)] {
                auto ctx = weak.lock();
                return ctx ? ctx->subscribe() : node::event_bus_channel().second;
              },
              .issue_event =
                  [weak = std::weak_ptr(ctx_)](node::GlobalCtxEvent e) {
                    if (auto ctx = weak.lock()) ctx->issue_event(std::move(e));
                  },
              .stats = ctx_->get_stats_manager(),
          },
      .settings = std::make_shared<nic::AdapterSettings>(nic::AdapterSettings{
          .dev_name = flags.dev_name,
          .mtu = flags.mtu,
          .enable_encryption = flags.enable_encryption,
          .enable_udp_broadcast_relay = flags.enable_udp_broadcast_relay,
          .forward_by_system = flags.proxy_forward_by_system && !flags.no_tun,
          .adapter_queues = adapter_queues(flags),
          .route_guard = {.connected = {},
                          .underlay_peers = configured_peer_ipv4s(ctx_->config()),
                          .allow_unsafe = false,
                          .live_underlay = {}},
          .network_name = ctx_->get_network_identity().network_name,
      }),
      .slot = nic_slot_,
  };

  if (!flags.no_tun) {
    static_params_ = p;
    if (auto r = co_await start_static_adapter(); !r) co_return r;
  }
  if (ctx_->config().get_dhcp()) {
    nic::DhcpHooks hooks{
        .set_ipv4 = [weak = std::weak_ptr(ctx_)](std::optional<node::Ipv4Inet> a) {
          if (auto ctx = weak.lock()) ctx->set_ipv4(a);
        },
        .get_ipv6 = [weak = std::weak_ptr(ctx_)]() -> std::optional<node::Ipv6Inet> {
          auto ctx = weak.lock();
          return ctx ? ctx->get_ipv6() : std::nullopt;
        },
        .no_tun = flags.no_tun,
        .seed = random_peer_id(),
    };
    nic_tasks_.spawn(nic::run_dhcp(std::move(p), std::move(hooks)), "dhcp nic");
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> Instance::start_static_adapter() {
  const auto ipv4 = ctx_->get_ipv4();
  const auto ipv6 = ctx_->get_ipv6();
  if (!ipv4 && !ipv6) co_return Result<void>{};
  auto [tx, rx] = async::make_oneshot<Result<void>>();
  auto sender = std::make_shared<decltype(tx)>(std::move(tx));
  static_nic_->spawn(nic::run_static_adapter(*static_params_, ipv4, ipv6,
                                             [sender](const Result<void>& r) { sender->send(r); }),
                     "static ip nic");
  auto first = co_await rx.recv();
  if (!first) fatal("adapter task ended without a first result");
  co_return *first;
}

asio::awaitable<Result<void>> Instance::readdress_adapter() {
  // With DHCP the DHCP task owns the address.
  if (!static_params_ || stopped_ || ctx_->config().get_dhcp()) co_return Result<void>{};
  static_nic_->stop();
  co_await nic::clear_nic_ctx(*static_params_);
  if (stopped_) co_return Result<void>{};
  static_nic_ = std::make_unique<async::TaskSet>(ex_);
  co_return co_await start_static_adapter();
}

Result<void> Instance::load_access_rules() {
  auto acl = effective_acl(ctx_->config());
  if (!acl) return std::unexpected(acl.error());
  if (auto filter = std::dynamic_pointer_cast<acl::AclFilter>(ctx_->get_acl_filter())) filter->reload_rules(*acl);
  return {};
}

asio::awaitable<Result<void>> Instance::start_gateway() {
  if (auto r = load_access_rules(); !r) co_return r;
  subnet_proxy_ = gateway::SubnetProxy::create(ex_, ctx_, pm_, gateway_options_);
  proxies_.push_back(subnet_proxy_);
  // Each side starts as the flags say (enable_kcp_proxy, disable_kcp_input).
  kcp_proxy_ = std::make_shared<gateway::KcpProxy>(ex_, ctx_, pm_, gateway_options_);
  proxies_.push_back(kcp_proxy_);
  if (const auto flags = ctx_->get_flags(); flags.enable_quic_proxy || !flags.disable_quic_input) {
    quic_proxy_ = gateway::QuicProxy::create(ex_, ctx_, pm_, gateway_options_);
    proxies_.push_back(quic_proxy_);
  }
  for (const auto& proxy : proxies_) {
    if (auto r = co_await proxy->start(*pm_); !r) co_return r;
  }
  co_return Result<void>{};
}

asio::awaitable<void> Instance::clear_resources() {
  // No redial may follow the farewells the hub sends its peers.
  connectors_->stop();
  co_await hub_->clear_resources();
  nic_slot_->set(nullptr);
}

void Instance::stop() {
  if (stopped_) return;
  stopped_ = true;
  link_tasks_.stop();
  connectors_->stop();
  peer_center_->stop();
  for (const auto& proxy : proxies_) proxy->stop();
  nic_tasks_.stop();
  static_nic_->stop();
  nic_slot_->set(nullptr);
  listeners_->stop();
  foreign_manager_->stop();
  foreign_client_->stop();
  route_->stop();
  hub_->stop();
  ctx_->stop();
}

}  // namespace tessarin::instance
