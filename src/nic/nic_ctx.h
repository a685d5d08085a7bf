// One attempt at a working virtual adapter: run() creates and configures the
// adapter, starts the packet pumps, assigns the virtual addresses and starts
// the route updaters and the broadcast relay; everything it starts keeps
// running in the context's task set until stop() or destruction.
//
// Lifetime: tasks hold shared references to what they use, so a task that
// unwinds after the context is gone touches nothing freed.
// Thread-safety: run() once, from the context's executor.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include <boost/asio/ip/network_v6.hpp>

#include "async/clock.h"
#include "async/task_set.h"
#include "nic/broadcast_relay.h"
#include "nic/mesh_port.h"
#include "nic/packet_pumps.h"
#include "nic/platform_services.h"
#include "nic/proxy_routes.h"
#include "nic/public_ipv6.h"
#include "node/events.h"

namespace tessarin::nic {

using Ipv6Inet = boost::asio::ip::network_v6;

inline constexpr uint32_t kDefaultMtu = 1380;
inline constexpr uint32_t kEncryptionOverhead = 20;
inline constexpr uint32_t kMinAdapterMtu = 576;  // the smallest datagram every IPv4 host takes
inline constexpr uint32_t kMaxAdapterMtu = 65535;

// The adapter's MTU: the configured one less the cipher's overhead when
// encryption is on, kept within [576, 65535] so no subtraction can wrap.
uint32_t adapter_mtu(uint32_t configured, bool encryption);

// "qx_{interface count}_{4 lower-case letters or digits}".
std::string generate_adapter_name(size_t interface_count, std::mt19937& rng);

struct AdapterSettings {
  std::string dev_name;  // empty: a generated name, kept here for later attempts
  uint32_t mtu = kDefaultMtu;
  bool enable_encryption = true;
  bool enable_udp_broadcast_relay = false;
  // The host's kernel forwards between the adapter and its other interfaces
  // (subnets and exit traffic forwarded by the system).
  bool forward_by_system = false;
  size_t adapter_queues = 1;  // read queues: one reader each, run side by side
  ProxyRouteGuard route_guard;
  std::string network_name;
};

struct NicDeps {
  std::shared_ptr<MeshPort> mesh;
  std::shared_ptr<MeshView> view;
  std::shared_ptr<async::Clock> clock;
  std::function<node::EventBusReceiver()> subscribe;       // empty: no route updater
  std::function<void(node::GlobalCtxEvent)> issue_event;   // empty: events dropped
  std::shared_ptr<node::StatsManager> stats;               // null: relay counts nowhere
};

class NicCtx {
 public:
  NicCtx(boost::asio::any_io_executor ex, PlatformServices platform, NicDeps deps,
         std::shared_ptr<AdapterSettings> settings, std::shared_ptr<ClosedSignal> closed);
  NicCtx(const NicCtx&) = delete;
  NicCtx& operator=(const NicCtx&) = delete;
  ~NicCtx();

  boost::asio::awaitable<Result<void>> run(std::optional<Ipv4Inet> ipv4, std::optional<Ipv6Inet> ipv6);
  // Ends every task and the adapter's packet session; removes the adapter's
  // host firewall rules.
  void stop();
  // stop(), then waits until the tasks have ended and closes the adapter, so
  // that an adapter of the same name can be opened again at once (the kernel
  // refuses a second open while the old one is held).
  boost::asio::awaitable<void> close();

  const std::string& interface_name() const { return ifname_; }
  const ProxyRouteTable* routes() const { return routes_.get(); }

 private:
  boost::asio::awaitable<Result<void>> create_adapter();
  Result<void> assign_ipv4(const Ipv4Inet& a);
  Result<void> assign_ipv6(const Ipv6Inet& a);
  void start_relay(const Ipv4Inet& a);
  // The steps of run() once the adapter is there.
  void admit_in_firewall();
  void start_pumps(std::optional<Ipv4Inet> ipv4, std::optional<Ipv6Inet> ipv6);
  void start_route_updaters();
  void issue(node::GlobalCtxEvent e) const;

  PlatformServices platform_;
  NicDeps deps_;
  std::shared_ptr<AdapterSettings> settings_;
  std::shared_ptr<ClosedSignal> closed_;
  std::shared_ptr<platform::TunDevice> dev_;
  std::shared_ptr<ProxyRouteTable> routes_;
  const std::shared_ptr<NicDrops> drops_ = std::make_shared<NicDrops>();  // the read pumps'
  std::string ifname_;
  uint32_t mtu_ = 0;
  std::atomic<bool> firewall_applied_{false};  // the host firewall holds rules for the adapter
  async::TaskSet tasks_;
};

}  // namespace tessarin::nic
