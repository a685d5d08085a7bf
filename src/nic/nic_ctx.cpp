#include "nic/nic_ctx.h"

#include <algorithm>
#include <cctype>

#include "base/log.h"

TESSARIN_LOGGER("tessarin::nic::virtual_nic");

namespace tessarin::nic {

namespace asio = boost::asio;

uint32_t adapter_mtu(uint32_t configured, bool encryption) {
  const uint32_t m = encryption ? (configured > kEncryptionOverhead ? configured - kEncryptionOverhead : 0) : configured;
  return std::clamp(m, kMinAdapterMtu, kMaxAdapterMtu);
}

std::string generate_adapter_name(size_t interface_count, std::mt19937& rng) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string chars;
  while (chars.size() < 4) {
    const uint32_t v = static_cast<uint32_t>(rng());
    if (v >= 62u * (1u << 26)) continue;  // rejection keeps the draw uniform
    chars += static_cast<char>(std::tolower(static_cast<unsigned char>(kAlphabet[v >> 26])));
  }
  return fmt::format("qx_{}_{}", interface_count, chars);
}

NicCtx::NicCtx(asio::any_io_executor ex, PlatformServices platform, NicDeps deps,
               std::shared_ptr<AdapterSettings> settings, std::shared_ptr<ClosedSignal> closed)
    : platform_(std::move(platform)),
      deps_(std::move(deps)),
      settings_(std::move(settings)),
      closed_(std::move(closed)),
      tasks_(ex) {
  report_nic_drops(*drops_, deps_.stats.get(), settings_ ? settings_->network_name : std::string());
}

NicCtx::~NicCtx() { stop(); }

void NicCtx::stop() {
  // Cancelling the pumps releases the device; its end of stream would read
  // as a failed adapter.
  tasks_.stop();
  if (firewall_applied_.exchange(false) && platform_.firewall) {
    if (auto r = platform_.firewall->remove(ifname_); !r) {
      logger().warn("failed to remove firewall rules for interface {} error={}", ifname_, r.error());
    }
  }
}

asio::awaitable<void> NicCtx::close() {
  stop();
  co_await tasks_.join();
  dev_.reset();
}

void NicCtx::issue(node::GlobalCtxEvent e) const {
  if (deps_.issue_event) deps_.issue_event(std::move(e));
}

asio::awaitable<Result<void>> NicCtx::create_adapter() {
  auto& cfg = *platform_.if_config;
  if (auto sig = platform::verify_driver_signature(); !sig) {
    co_return std::unexpected(sig.error());
  } else {
    logger().debug("adapter driver: {}", *sig);
  }
  if (settings_->dev_name.empty()) {
    auto list = platform_.interface_addresses();
    if (!list) co_return make_error(fmt::format("Failed to get interfaces. error: {}", list.error()));
    std::vector<std::string> names;
    for (const auto& a : *list) names.push_back(a.name);
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    std::mt19937 rng(std::random_device{}());
    // Kept in the settings so a later attempt reuses the name.
    settings_->dev_name = generate_adapter_name(names.size(), rng);
  }
  auto dev = platform_.open_tun(tasks_.get_executor(),
                                platform::TunDeviceConfig{.name = settings_->dev_name, .queues = settings_->adapter_queues});
  if (!dev) co_return std::unexpected(dev.error());
  dev_ = std::shared_ptr<platform::TunDevice>(std::move(*dev));
  ifname_ = dev_->name();
  if (auto r = co_await cfg.wait_interface_show(ifname_, *deps_.clock); !r) co_return r;
  platform_.registry->apply_adapter_settings(ifname_);
  mtu_ = adapter_mtu(settings_->mtu, settings_->enable_encryption);
  if (auto r = cfg.set_interface_mtu(ifname_, mtu_); !r) co_return r;
  if (auto r = cfg.set_rp_filter_loose(ifname_); !r) {
    logger().warn("failed to set loose reverse-path filtering on {} error={}", ifname_, r.error());
  }
  co_return Result<void>{};
}

Result<void> NicCtx::assign_ipv4(const Ipv4Inet& a) {
  auto& cfg = *platform_.if_config;
  if (auto r = cfg.set_interface_status(ifname_, true); !r) return r;
  if (auto r = cfg.remove_ip_address(ifname_, std::nullopt); !r) return r;
  return cfg.add_ip_address(ifname_, a.address(), static_cast<uint8_t>(a.prefix_length()));
}

Result<void> NicCtx::assign_ipv6(const Ipv6Inet& a) {
  auto& cfg = *platform_.if_config;
  if (auto r = cfg.set_interface_status(ifname_, true); !r) return r;
  if (auto r = cfg.remove_ipv6_address(ifname_, std::nullopt); !r) return r;
  return cfg.add_ipv6_address(ifname_, a.address(), static_cast<uint8_t>(a.prefix_length()));
}

void NicCtx::start_relay(const Ipv4Inet& a) {
  auto list = platform_.interface_addresses();
  const std::string no_physical = "no physical IPv4 interface is available for UDP broadcast relay";
  auto fail = [&](std::string text) {
    issue(node::event::UdpBroadcastRelayStartResult{std::nullopt, text});
    logger().warn("failed to start UDP broadcast relay err={}", text);
  };
  if (!list) return fail(fmt::format("failed to list network interfaces: {}", list.error()));
  auto physical = select_physical_interfaces(*list, a.address(), ifname_);
  if (physical.empty()) return fail(no_physical);
  std::vector<std::string> names;
  for (const auto& p : physical) {
    if (std::find(names.begin(), names.end(), p.name) == names.end()) names.push_back(p.name);
  }
  auto cap = platform_.open_capture(tasks_.get_executor(), names);
  if (!cap) return fail(cap.error().full_text());
  std::shared_ptr<platform::BroadcastCapture> capture(std::move(*cap));
  issue(node::event::UdpBroadcastRelayStartResult{std::string(capture->backend_name()), std::nullopt});
  RelayCounters counters;
  if (deps_.stats) counters = make_relay_counters(*deps_.stats, settings_->network_name);
  tasks_.spawn(
      [](std::shared_ptr<platform::BroadcastCapture> c, RelayParams p, std::shared_ptr<MeshPort> mesh,
         std::shared_ptr<async::Clock> clock, RelayCounters n) -> asio::awaitable<void> {
        co_await run_broadcast_relay(*c, std::move(p), *mesh, *clock, std::move(n));
      }(capture, RelayParams{std::move(physical), a}, deps_.mesh, deps_.clock, std::move(counters)),
      "udp_broadcast_relay");
  logger().info("UDP broadcast relay started");
}

// A host firewall that drops by default would swallow what the mesh
// delivers to the host; the node's ACL decides what may come in.
void NicCtx::admit_in_firewall() {
  if (!platform_.firewall) return;
  if (auto r = platform_.firewall->admit(ifname_, {.forward = settings_->forward_by_system}); !r) {
    logger().warn("Failed to configure firewall for interface {} error={}", ifname_, r.error());
  } else {
    firewall_applied_ = *r > 0;
  }
}

void NicCtx::start_pumps(std::optional<Ipv4Inet> ipv4, std::optional<Ipv6Inet> ipv6) {
  NicToMeshParams params{read_window_for_mtu(mtu_), [ipv4, ipv6](const asio::ip::address& a) {
                           return (ipv4 && a == asio::ip::address(ipv4->address())) ||
                                  (ipv6 && a == asio::ip::address(ipv6->address()));
                         },
                         drops_};
  const size_t queues = dev_->reads_frames() ? dev_->read_queues() : 1;
  for (size_t q = 0; q < queues; ++q) {
    tasks_.spawn(
        [](std::shared_ptr<platform::TunDevice> d, std::shared_ptr<MeshPort> m, NicToMeshParams p,
           std::shared_ptr<ClosedSignal> c, size_t queue) -> asio::awaitable<void> {
          co_await forward_nic_to_mesh(*d, *m, std::move(p), *c, queue);
        }(dev_, deps_.mesh, params, closed_, q),
        "nic_to_mesh");
  }
  for (size_t lane = 0, lanes = adapter_lanes(*deps_.mesh, *dev_); lane < lanes; ++lane) {
    tasks_.spawn(
        [](std::shared_ptr<MeshPort> m, std::shared_ptr<platform::TunDevice> d, std::shared_ptr<ClosedSignal> c,
           size_t l) -> asio::awaitable<void> { co_await forward_mesh_to_nic(*m, d, *c, l); }(deps_.mesh, dev_,
                                                                                                closed_, lane),
        "mesh_to_nic");
  }
}

void NicCtx::start_route_updaters() {
  // Subnets the host reaches directly are never taken over by a peer's.
  ProxyRouteGuard guard = settings_->route_guard;
  if (auto list = platform_.interface_addresses()) {
    for (const auto& c : connected_subnets(*list, ifname_)) guard.connected.push_back(c);
  }
  // Nor the addresses the tunnels run over, whoever named them.
  guard.live_underlay = [view = deps_.view] { return view->underlay_addresses(); };
  routes_ = std::make_shared<ProxyRouteTable>(*platform_.if_config, ifname_, std::move(guard));
  tasks_.spawn(
      [](node::EventBusReceiver rx, std::shared_ptr<MeshView> v, std::shared_ptr<platform::IfConfigurer>,
         std::shared_ptr<ProxyRouteTable> t) -> asio::awaitable<void> {
        co_await run_proxy_cidrs_route_updater(std::move(rx), *v, *t);
      }(deps_.subscribe(), deps_.view, platform_.if_config, routes_),
      "proxy_cidrs_route_updater");

  // The public IPv6 lease: spawned after the adapter's own IPv6 address is
  // in place, since assigning that one clears every other.
  tasks_.spawn(
      [](node::EventBusReceiver rx, std::shared_ptr<MeshView> v, std::shared_ptr<platform::IfConfigurer> cfg,
         std::string name) -> asio::awaitable<void> {
        co_await run_public_ipv6_addr_updater(std::move(rx), *v, *cfg, std::move(name));
      }(deps_.subscribe(), deps_.view, platform_.if_config, ifname_),
      "public_ipv6_addr_updater");
  tasks_.spawn(
      [](node::EventBusReceiver rx, std::shared_ptr<MeshView> v, std::shared_ptr<platform::IfConfigurer> cfg,
         std::shared_ptr<PublicIpv6RouteTable> t) -> asio::awaitable<void> {
        co_await run_public_ipv6_route_updater(std::move(rx), *v, *t);
      }(deps_.subscribe(), deps_.view, platform_.if_config,
        std::make_shared<PublicIpv6RouteTable>(*platform_.if_config, ifname_)),
      "public_ipv6_route_updater");
}

asio::awaitable<Result<void>> NicCtx::run(std::optional<Ipv4Inet> ipv4, std::optional<Ipv6Inet> ipv6) {
  if (auto r = co_await create_adapter(); !r) {
    issue(node::event::TunDeviceError{r.error().full_text()});
    co_return r;
  }
  admit_in_firewall();
  issue(node::event::TunDeviceReady{ifname_});
  start_pumps(ipv4, ipv6);
  if (ipv4) {
    if (auto r = assign_ipv4(*ipv4); !r) co_return r;
    if (settings_->enable_udp_broadcast_relay) start_relay(*ipv4);
  }
  if (ipv6) {
    if (auto r = assign_ipv6(*ipv6); !r) co_return r;
  }
  if (deps_.subscribe && deps_.view) start_route_updaters();
  co_return Result<void>{};
}

}  // namespace tessarin::nic
