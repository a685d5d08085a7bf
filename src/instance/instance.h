// One node of the mesh: create() builds every component idle from a
// configuration, run() starts them in their fixed order (listeners, packet
// hub, adapter, access rules, peer center, configured peers),
// clear_resources() and stop() take them down again.
//
//   auto inst = Instance::create(ex, config, {});   // on the node's runtime
//   co_await (*inst)->run();
//   ...
//   co_await (*inst)->clear_resources();
//   (*inst)->stop();
//
// Lifetime: shared so that management calls can hold it weakly; every task
// it starts lives in a task set of one of its components, and stop() ends
// them before the members go.
// Thread-safety: create, run and stop on the node's runtime; the getters
// from anywhere.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/mutex.h"
#include "async/task_set.h"
#include "base/error.h"
#include "config/toml_config_loader.h"
#include "gateway/gateway.h"
#include "instance/seams.h"
#include "nic/adapter_tasks.h"
#include "node/global_ctx.h"
#include "peers/foreign/foreign_network_client.h"
#include "peers/foreign/foreign_network_manager.h"
#include "peers/manager/peer_manager.h"
#include "peers/conn/session_store.h"
#include "platform/link_events.h"
#include "rpc/bidirect.h"
#include "tunnel/listener_manager.h"

namespace tessarin::route {
class PeerRoute;
}

namespace tessarin::gateway {
// Their headers reach the KCP engine and the QUIC library, whose names
// clash with the desktop program's toolkit macros.
class KcpProxy;
class QuicProxy;
}  // namespace tessarin::gateway

namespace tessarin::instance {

inline constexpr size_t kPeerPacketCapacity = 128;
inline constexpr std::string_view kBadCompressText = "invalid data compress algo, maybe some features not enabled";
inline constexpr std::string_view kProviderText =
    "the provider feature requires Linux; run without --ipv6-public-addr-provider on this node, or move the "
    "provider role to a Linux node. client mode (--ipv6-public-addr-auto) works on all platforms";

struct InstanceOptions {
  // Caps and allow-lists of the subnet proxy.
  gateway::GatewayOptions gateway{};
  // The node context's services; empty members take the node's own (NAT
  // collector, credential manager, ACL filter).
  node::GlobalCtx::Services services{};
  bool use_system_services = true;
  SeamFactories seams{};
  // Caps on the networks this node hosts for others and their peers;
  // unset: the configuration's `[hosting]` table.
  std::optional<peers::ForeignNetworkLimits> foreign_limits{};
  // Where the adapter gets its devices; empty: this system's.
  std::optional<nic::PlatformServices> platform{};
};

class Instance : public std::enable_shared_from_this<Instance> {
 public:
  // Must run on the node's runtime (`ex`). Fails with kBadCompressText.
  static Result<std::shared_ptr<Instance>> create(boost::asio::any_io_executor ex, config::TomlConfigLoader config,
                                                  InstanceOptions options);
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // Starts everything; on failure what started keeps running until stop().
  boost::asio::awaitable<Result<void>> run();
  // Drops the hub's packet filters and the adapter.
  boost::asio::awaitable<void> clear_resources();
  // Ends every task of every component. Idempotent.
  void stop();

  const std::shared_ptr<node::GlobalCtx>& global_ctx() const { return ctx_; }
  const std::shared_ptr<peers::PeerManager>& peer_manager() const { return pm_; }
  const std::shared_ptr<route::PeerRoute>& route() const { return route_; }
  const std::shared_ptr<peers::ForeignNetworkManager>& foreign_network_manager() const { return foreign_manager_; }
  const std::shared_ptr<ConnectorSeam>& connectors() const { return connectors_; }
  // The subnet proxy's TCP proxy (the "tcp" flow listing); null when it
  // was not started.
  std::shared_ptr<gateway::TcpProxy> tcp_proxy() const { return subnet_proxy_ ? subnet_proxy_->tcp() : nullptr; }
  const std::shared_ptr<gateway::SubnetProxy>& subnet_proxy() const { return subnet_proxy_; }
  // The KCP proxy's two sides; null before the gateway step.
  const std::shared_ptr<gateway::KcpProxy>& kcp_proxy() const { return kcp_proxy_; }
  // Null unless enable_quic_proxy is set or disable_quic_input is clear.
  const std::shared_ptr<gateway::QuicProxy>& quic_proxy() const { return quic_proxy_; }
  const std::string& inst_name() const { return inst_name_; }
  const config::Uuid& id() const { return id_; }
  uint32_t my_peer_id() const { return my_peer_id_; }
  // The adapter's interface name; empty while there is none.
  std::string dev_name() const;
  // Rebuilds the adapter on the node's current addresses, after a patch
  // changed them. Nothing to do without a static-address adapter.
  boost::asio::awaitable<Result<void>> readdress_adapter();
  // Patches of this instance run one at a time.
  async::AsyncMutex& patch_mutex() { return patch_mu_; }

 private:
  struct Private {};

 public:
  Instance(Private, boost::asio::any_io_executor ex, std::shared_ptr<node::GlobalCtx> ctx, InstanceOptions options);

 private:
  boost::asio::awaitable<Result<void>> start_listeners();
  // Raises the open-file limit to what the hosting limits need, or says why not.
  void raise_descriptor_limit();
  static boost::asio::awaitable<void> watch_links(std::unique_ptr<platform::LinkEvents> events,
                                                  std::weak_ptr<ConnectorSeam> connectors);
  boost::asio::awaitable<Result<void>> start_hub();
  boost::asio::awaitable<Result<void>> start_adapter();
  // Starts the static-address keeper on the node's current addresses; its
  // first build's outcome.
  boost::asio::awaitable<Result<void>> start_static_adapter();
  Result<void> load_access_rules();
  // The access rules, then every proxy of the gateway step.
  boost::asio::awaitable<Result<void>> start_gateway();

  boost::asio::any_io_executor ex_;
  std::shared_ptr<node::GlobalCtx> ctx_;
  std::string inst_name_;
  config::Uuid id_;
  uint32_t my_peer_id_ = 0;
  std::optional<nic::PlatformServices> platform_;
  gateway::GatewayOptions gateway_options_;
  peers::PacketRecvChan received_;
  std::shared_ptr<peers::PeerSessionStore> sessions_;
  std::shared_ptr<peers::ForeignNetworkClientMap> foreign_client_;
  std::shared_ptr<peers::ForeignNetworkManager> foreign_manager_;
  std::shared_ptr<peers::PeerManager> pm_;
  std::shared_ptr<HubSeam> hub_;
  std::shared_ptr<route::PeerRoute> route_;
  std::shared_ptr<tunnel::TunnelConsumer> tunnel_sink_;
  std::unique_ptr<tunnel::ListenerManager> listeners_;
  std::shared_ptr<ConnectorSeam> connectors_;
  std::shared_ptr<PeerCenterSeam> peer_center_;
  // The gateway step's proxies, in start order; the subnet proxy first.
  std::shared_ptr<gateway::SubnetProxy> subnet_proxy_;
  std::shared_ptr<gateway::KcpProxy> kcp_proxy_;
  std::shared_ptr<gateway::QuicProxy> quic_proxy_;
  std::vector<std::shared_ptr<gateway::ProxyService>> proxies_;
  std::shared_ptr<nic::NicSlot> nic_slot_ = std::make_shared<nic::NicSlot>();
  async::TaskSet nic_tasks_;  // the DHCP task, the proxied-subnet monitor
  async::TaskSet link_tasks_;  // tells the connectors when links come back
  // The static-address keeper, replaced when the addresses change.
  std::optional<nic::AdapterTaskParams> static_params_;
  std::unique_ptr<async::TaskSet> static_nic_;
  async::AsyncMutex patch_mu_;
  bool stopped_ = false;
};

}  // namespace tessarin::instance
