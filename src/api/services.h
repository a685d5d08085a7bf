// The management services of one running node, bundled: typed services
// reached through accessors, and one call by method name over all of them.
// The launcher keeps the bundle in its slot (launcher_options() wires that
// up); every service holds the node's parts weakly, so holding the bundle
// never keeps a stopped node alive: its calls then fail with the
// not-available text of the part they need.
//
//   NetworkInstance node(config, api::launcher_options());
//   auto services = api::services_of(node);          // once started
//   auto peers = co_await (*services)->get_peer_service().list_peer({}, {});
//   auto json = co_await (*services)->json_call({}, "ListRoute", params);
//
// Management calls stay in this process: nothing here is reachable from
// peers.
// Thread-safety: any number of calls, from any thread and runtime.
#pragma once

#include <memory>
#include <string>

#include "api/acl_service.h"
#include "api/config_service.h"
#include "api/credential_service.h"
#include "api/json_call.h"
#include "api/listing_services.h"
#include "api/peer_center_service.h"
#include "api/peer_service.h"
#include "api/proxy_entry_service.h"
#include "api/stats_service.h"
#include "launcher/launcher.h"

namespace tessarin::api {

struct ServicesOptions {
  // Deadlines of the callers' waits for the node.
  std::shared_ptr<async::Clock> clock = async::system_clock();
};

class InstanceApiServices final : public launcher::ManagementServices {
 public:
  InstanceApiServices(const launcher::StartedNode& node, ServicesOptions options = {});

  PeerApiService& get_peer_service() { return peer_; }
  ConnectorApiService& get_connector_service() { return connector_; }
  MappedListenerApiService& get_mapped_listener_service() { return mapped_listener_; }
  VpnPortalApiService& get_vpn_portal_service() { return vpn_portal_; }
  // None for a name no proxy registered; the service stays usable after
  // the bundle is gone.
  std::shared_ptr<ProxyEntryApiService> get_proxy_entry_service(const std::string& name) const;
  AclApiService& get_acl_service() { return acl_; }
  PortForwardApiService& get_port_forward_service() { return port_forward_; }
  StatsApiService& get_stats_service() { return stats_; }
  ConfigApiService& get_config_service() { return config_; }
  std::shared_ptr<PeerCenterRpcService> get_peer_center_service() const { return peer_center_; }
  CredentialApiService& get_credential_service() { return credential_; }

  // Replaces (and drops) a service registered under the same name.
  void register_proxy_entry_service(const std::string& name, std::shared_ptr<ProxyEntryApiService> service);

  // Any method of the services by its snake_case or PascalCase name, in slot
  // order; the response as JSON text with secrets redacted (but for the
  // secret of a credential being created). list_tcp_proxy_entry lists the
  // entries of every registered proxy, in name order.
  Call<std::string> json_call(BaseController ctrl, std::string method, SValue params);

  // launcher::ManagementServices
  Call<pbi::ListPeerResponse> list_peer(BaseController ctrl, pbi::ListPeerRequest req) override;
  Call<pbi::ShowNodeInfoResponse> show_node_info(BaseController ctrl, pbi::ShowNodeInfoRequest req) override;
  Call<pbi::GetVpnPortalInfoResponse> get_vpn_portal_info(BaseController ctrl,
                                                          pbi::GetVpnPortalInfoRequest req) override;
  Call<pbi::ListRouteResponse> list_route(BaseController ctrl, pbi::ListRouteRequest req) override;
  Call<pbi::GetForeignNetworkSummaryResponse> get_foreign_network_summary(
      BaseController ctrl, pbi::GetForeignNetworkSummaryRequest req) override;
  Call<pbc::GetConfigResponse> get_config(BaseController ctrl, pbc::GetConfigRequest req) override;
  Call<pbi::GetStatsResponse> get_stats(BaseController ctrl, pbi::GetStatsRequest req) override;

 private:
  PeerApiService peer_;
  ConnectorApiService connector_;
  MappedListenerApiService mapped_listener_;
  VpnPortalApiService vpn_portal_;
  ProxyEntryRegistry proxy_entries_;
  // The subnet proxy's flows, listed as "tcp".
  std::shared_ptr<const ProxyEntryTable> tcp_table_;
  // The KCP proxy's flows, "kcp_src" and "kcp_dst" (when the side runs).
  std::shared_ptr<const ProxyEntryTable> kcp_src_table_;
  std::shared_ptr<const ProxyEntryTable> kcp_dst_table_;
  std::shared_ptr<const ProxyEntryTable> quic_src_table_;
  std::shared_ptr<const ProxyEntryTable> quic_dst_table_;
  AclApiService acl_;
  PortForwardApiService port_forward_;
  StatsApiService stats_;
  ConfigApiService config_;
  std::shared_ptr<PeerCenterRpcService> peer_center_;
  CredentialApiService credential_;
};

// Launcher options whose slot gets these services once the node started.
launcher::LauncherOptions launcher_options(launcher::LauncherOptions base = {}, ServicesOptions options = {});

// The services in the launcher's slot (its error texts when there are none).
Result<std::shared_ptr<InstanceApiServices>> services_of(const launcher::NetworkInstance& node);

}  // namespace tessarin::api
