#include "api/listing_services.h"

#include "api/texts.h"
#include "instance/seams.h"
#include "node/global_ctx.h"
#include "peers/manager/peer_manager.h"
#include "proto/convert.h"

namespace tessarin::api {
namespace {

RpcResult<std::shared_ptr<node::GlobalCtx>> lock_ctx(const std::weak_ptr<node::GlobalCtx>& ctx) {
  if (auto c = ctx.lock()) return c;
  return execution_error(kGlobalCtxGone);
}

int32_t connector_status(const std::string& status) {
  using S = pbi::ConnectorStatus;
  if (status == "Connected") return static_cast<int32_t>(S::Connected);
  if (status == "Disconnected") return static_cast<int32_t>(S::Disconnected);
  return static_cast<int32_t>(S::Connecting);
}

// Only "udp" in any case is UDP; everything else, the empty text too, TCP.
int32_t socket_type(const std::string& proto) {
  std::string lower = proto;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return static_cast<int32_t>(lower == "udp" ? pb::common::SocketType::Udp : pb::common::SocketType::Tcp);
}

}  // namespace

Call<pbi::ListConnectorResponse> ConnectorApiService::list_connector(BaseController ctrl, pbi::ListConnectorRequest) {
  auto lock = [c = connectors_]() -> RpcResult<std::shared_ptr<instance::ConnectorSeam>> {
    if (auto s = c.lock()) return s;
    return execution_error(kConnectorManagerGone);
  };
  auto work = [](std::shared_ptr<instance::ConnectorSeam> c) -> Call<pbi::ListConnectorResponse> {
    pbi::ListConnectorResponse out;
    auto states = co_await c->list_connectors();
    for (const auto& s : states) {
      out.connectors.push_back(pbi::Connector{.url = proto::url_to_pb(s.url), .status = connector_status(s.status)});
    }
    co_return out;
  };
  return run_locked<pbi::ListConnectorResponse>(link_, std::move(ctrl), kConnectorManagerGone, lock, work);
}

Call<pbi::ListMappedListenerResponse> MappedListenerApiService::list_mapped_listener(BaseController ctrl,
                                                                                    pbi::ListMappedListenerRequest) {
  auto work = [](std::shared_ptr<node::GlobalCtx> ctx) -> Call<pbi::ListMappedListenerResponse> {
    pbi::ListMappedListenerResponse out;
    for (const auto& u : ctx->config().get_mapped_listeners()) {
      out.mappedlisteners.push_back(pbi::MappedListener{.url = proto::url_to_pb(u)});
    }
    co_return out;
  };
  return run_locked<pbi::ListMappedListenerResponse>(link_, std::move(ctrl), kGlobalCtxGone,
                                                     [ctx = ctx_] { return lock_ctx(ctx); }, work);
}

Call<pbi::ListPortForwardResponse> PortForwardApiService::list_port_forward(BaseController ctrl,
                                                                           pbi::ListPortForwardRequest) {
  auto work = [](std::shared_ptr<node::GlobalCtx> ctx) -> Call<pbi::ListPortForwardResponse> {
    pbi::ListPortForwardResponse out;
    for (const auto& f : ctx->config().get_port_forwards()) {
      pb::common::PortForwardConfigPb pb;
      pb.bind_addr = proto::socket_addr_to_pb(f.bind_addr);
      pb.dst_addr = proto::socket_addr_to_pb(f.dst_addr);
      pb.socket_type = socket_type(f.proto);
      out.cfgs.push_back(std::move(pb));
    }
    co_return out;
  };
  return run_locked<pbi::ListPortForwardResponse>(link_, std::move(ctrl), kGlobalCtxGone,
                                                  [ctx = ctx_] { return lock_ctx(ctx); }, work);
}

Call<pbi::GetVpnPortalInfoResponse> VpnPortalApiService::get_vpn_portal_info(BaseController ctrl,
                                                                            pbi::GetVpnPortalInfoRequest) {
  struct Parts {
    std::shared_ptr<PortalSlot> portal;
    std::shared_ptr<peers::PeerManager> pm;
  };
  // The portal is named first when both are gone.
  auto lock = [portal = portal_, pm = pm_]() -> RpcResult<Parts> {
    Parts p{portal.lock(), nullptr};
    if (!p.portal) return execution_error(kVpnPortalGone);
    p.pm = pm.lock();
    if (!p.pm) return execution_error(kPortalPeerManagerGone);
    return p;
  };
  auto work = [](Parts p) -> Call<pbi::GetVpnPortalInfoResponse> {
    pbi::VpnPortalInfo info;
    {
      auto guard = co_await p.portal->mu.lock();
      info.vpn_type = p.portal->portal->vpn_type();
      info.client_config = co_await p.portal->portal->client_config(p.pm);
      info.connected_clients = co_await p.portal->portal->connected_clients();
    }
    co_return pbi::GetVpnPortalInfoResponse{.vpn_portal_info = std::move(info)};
  };
  return run_locked<pbi::GetVpnPortalInfoResponse>(link_, std::move(ctrl), kVpnPortalGone, lock, work);
}

}  // namespace tessarin::api
