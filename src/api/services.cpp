#include "api/services.h"

#include "gateway/kcp_proxy.h"
#include "gateway/quic_proxy.h"
#include "instance/instance.h"

namespace tessarin::api {
namespace {

NodeLink link_of(const launcher::StartedNode& node, const ServicesOptions& options) {
  return NodeLink{node.calls, options.clock};
}

PeerParts peer_parts(const instance::Instance& inst) {
  return PeerParts{inst.peer_manager(), inst.route(), inst.foreign_network_manager(), inst.global_ctx()};
}

// The node's TCP proxy, looked up at each listing: it exists only once the
// gateway step started it.
class InstanceTcpTable final : public ProxyEntryTable {
 public:
  explicit InstanceTcpTable(std::weak_ptr<instance::Instance> inst) : inst_(std::move(inst)) {}
  std::vector<pbi::TcpProxyEntry> entries() const override {
    auto inst = inst_.lock();
    auto tcp = inst ? inst->tcp_proxy() : nullptr;
    return tcp ? tcp->list_entries() : std::vector<pbi::TcpProxyEntry>{};
  }

 private:
  std::weak_ptr<instance::Instance> inst_;
};

// A KCP side's flows, looked up at each listing.
class InstanceKcpTable final : public ProxyEntryTable {
 public:
  InstanceKcpTable(std::weak_ptr<instance::Instance> inst, bool src) : inst_(std::move(inst)), src_(src) {}
  std::vector<pbi::TcpProxyEntry> entries() const override {
    auto inst = inst_.lock();
    const auto kcp = inst ? inst->kcp_proxy() : nullptr;
    if (!kcp) return {};
    if (src_) {
      auto tcp = kcp->src_tcp_proxy();
      return tcp ? tcp->list_entries() : std::vector<pbi::TcpProxyEntry>{};
    }
    auto dst = kcp->dst_entries();
    return dst ? dst->list() : std::vector<pbi::TcpProxyEntry>{};
  }

 private:
  std::weak_ptr<instance::Instance> inst_;
  bool src_;
};

// One side of the node's QUIC proxy, looked up at each listing.
class InstanceQuicTable final : public ProxyEntryTable {
 public:
  InstanceQuicTable(std::weak_ptr<instance::Instance> inst, bool src) : inst_(std::move(inst)), src_(src) {}
  std::vector<pbi::TcpProxyEntry> entries() const override {
    auto inst = inst_.lock();
    auto quic = inst ? inst->quic_proxy() : nullptr;
    if (!quic) return {};
    if (src_) return quic->src() ? quic->src()->list_entries() : std::vector<pbi::TcpProxyEntry>{};
    return quic->dst() ? quic->dst()->list_entries() : std::vector<pbi::TcpProxyEntry>{};
  }

 private:
  std::weak_ptr<instance::Instance> inst_;
  bool src_;
};

// Every node here has the null portal; its lifetime is the node's.
std::weak_ptr<PortalSlot> null_portal(const std::shared_ptr<instance::Instance>& inst) {
  static PortalSlot slot{{}, std::make_unique<NullVpnPortal>()};
  return std::shared_ptr<PortalSlot>(inst, &slot);
}

}  // namespace

InstanceApiServices::InstanceApiServices(const launcher::StartedNode& node, ServicesOptions options)
    : peer_(link_of(node, options), peer_parts(*node.instance)),
      connector_(link_of(node, options), node.instance->connectors()),
      mapped_listener_(link_of(node, options), node.instance->global_ctx()),
      vpn_portal_(link_of(node, options), null_portal(node.instance), node.instance->peer_manager()),
      tcp_table_(std::make_shared<InstanceTcpTable>(node.instance)),
      acl_(link_of(node, options), node.instance->peer_manager(), node.instance->global_ctx()),
      port_forward_(link_of(node, options), node.instance->global_ctx()),
      stats_(link_of(node, options), node.instance->global_ctx()),
      config_(link_of(node, options), node.instance, node.instance->global_ctx()),
      peer_center_(std::make_shared<PeerCenterRpcService>(link_of(node, options), node.instance->peer_manager(),
                                                          node.instance->global_ctx())),
      credential_(link_of(node, options), node.instance->peer_manager(), node.instance->global_ctx()) {
  register_proxy_entry_service("tcp", std::make_shared<ProxyEntryApiService>(tcp_table_));
  if (auto quic = node.instance->quic_proxy()) {
    quic_src_table_ = std::make_shared<InstanceQuicTable>(node.instance, true);
    quic_dst_table_ = std::make_shared<InstanceQuicTable>(node.instance, false);
    if (quic->src()) register_proxy_entry_service("quic_src", std::make_shared<ProxyEntryApiService>(quic_src_table_));
    if (quic->dst()) register_proxy_entry_service("quic_dst", std::make_shared<ProxyEntryApiService>(quic_dst_table_));
  }
  if (const auto& kcp = node.instance->kcp_proxy()) {
    if (kcp->src_tcp_proxy()) {
      kcp_src_table_ = std::make_shared<InstanceKcpTable>(node.instance, true);
      register_proxy_entry_service("kcp_src", std::make_shared<ProxyEntryApiService>(kcp_src_table_));
    }
    if (kcp->dst_entries()) {
      kcp_dst_table_ = std::make_shared<InstanceKcpTable>(node.instance, false);
      register_proxy_entry_service("kcp_dst", std::make_shared<ProxyEntryApiService>(kcp_dst_table_));
    }
  }
}

std::shared_ptr<ProxyEntryApiService> InstanceApiServices::get_proxy_entry_service(const std::string& name) const {
  return proxy_entries_.get(name);
}

void InstanceApiServices::register_proxy_entry_service(const std::string& name,
                                                       std::shared_ptr<ProxyEntryApiService> service) {
  proxy_entries_.add(name, std::move(service));
}

Call<std::string> InstanceApiServices::json_call(BaseController ctrl, std::string method, SValue params) {
  co_return co_await json_call_first(std::move(ctrl), method, std::move(params), bound(peer_), bound(connector_),
                                     bound(mapped_listener_), bound(vpn_portal_), bound(proxy_entries_), bound(acl_),
                                     bound(port_forward_), bound(stats_), bound(config_), bound(*peer_center_),
                                     bound(credential_));
}

Call<pbi::ListPeerResponse> InstanceApiServices::list_peer(BaseController ctrl, pbi::ListPeerRequest req) {
  return peer_.list_peer(std::move(ctrl), std::move(req));
}
Call<pbi::ShowNodeInfoResponse> InstanceApiServices::show_node_info(BaseController ctrl, pbi::ShowNodeInfoRequest req) {
  return peer_.show_node_info(std::move(ctrl), std::move(req));
}
Call<pbi::GetVpnPortalInfoResponse> InstanceApiServices::get_vpn_portal_info(BaseController ctrl,
                                                                            pbi::GetVpnPortalInfoRequest req) {
  return vpn_portal_.get_vpn_portal_info(std::move(ctrl), std::move(req));
}
Call<pbi::ListRouteResponse> InstanceApiServices::list_route(BaseController ctrl, pbi::ListRouteRequest req) {
  return peer_.list_route(std::move(ctrl), std::move(req));
}
Call<pbi::GetForeignNetworkSummaryResponse> InstanceApiServices::get_foreign_network_summary(
    BaseController ctrl, pbi::GetForeignNetworkSummaryRequest req) {
  return peer_.get_foreign_network_summary(std::move(ctrl), std::move(req));
}
Call<pbc::GetConfigResponse> InstanceApiServices::get_config(BaseController ctrl, pbc::GetConfigRequest req) {
  return config_.get_config(std::move(ctrl), std::move(req));
}

Call<pbi::GetStatsResponse> InstanceApiServices::get_stats(BaseController ctrl, pbi::GetStatsRequest req) {
  return stats_.get_stats(std::move(ctrl), std::move(req));
}

launcher::LauncherOptions launcher_options(launcher::LauncherOptions base, ServicesOptions options) {
  base.make_services = [options](const launcher::StartedNode& node) -> std::shared_ptr<launcher::ManagementServices> {
    return std::make_shared<InstanceApiServices>(node, options);
  };
  return base;
}

Result<std::shared_ptr<InstanceApiServices>> services_of(const launcher::NetworkInstance& node) {
  auto slot = node.api_service();
  if (!slot) return std::unexpected(slot.error());
  auto services = std::dynamic_pointer_cast<InstanceApiServices>(*slot);
  if (!services) return make_error(std::string(launcher::kNoApiText));
  return services;
}

}  // namespace tessarin::api
