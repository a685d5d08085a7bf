// Small read-only services of a running node: its connectors with their
// states, the mapped listeners and port forwards of its configuration, and
// its VPN portal.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "api/node_link.h"
#include "async/mutex.h"
#include "pb/api_instance.pb.h"

namespace tessarin::instance {
class ConnectorSeam;
}
namespace tessarin::node {
class GlobalCtx;
}
namespace tessarin::peers {
class PeerManager;
}

namespace tessarin::api {

namespace pbi = pb::api::instance;

class ConnectorApiService {
 public:
  using Descriptor = pbi::ConnectorApi;

  ConnectorApiService(NodeLink link, std::weak_ptr<instance::ConnectorSeam> connectors)
      : link_(std::move(link)), connectors_(std::move(connectors)) {}

  Call<pbi::ListConnectorResponse> list_connector(BaseController ctrl, pbi::ListConnectorRequest req);

 private:
  NodeLink link_;
  std::weak_ptr<instance::ConnectorSeam> connectors_;
};

class MappedListenerApiService {
 public:
  using Descriptor = pbi::MappedListenerApi;

  MappedListenerApiService(NodeLink link, std::weak_ptr<node::GlobalCtx> ctx)
      : link_(std::move(link)), ctx_(std::move(ctx)) {}

  // What the configuration holds, in its order.
  Call<pbi::ListMappedListenerResponse> list_mapped_listener(BaseController ctrl, pbi::ListMappedListenerRequest req);

 private:
  NodeLink link_;
  std::weak_ptr<node::GlobalCtx> ctx_;
};

class PortForwardApiService {
 public:
  using Descriptor = pbi::PortForwardApi;

  PortForwardApiService(NodeLink link, std::weak_ptr<node::GlobalCtx> ctx)
      : link_(std::move(link)), ctx_(std::move(ctx)) {}

  // What the configuration holds, in its order.
  Call<pbi::ListPortForwardResponse> list_port_forward(BaseController ctrl, pbi::ListPortForwardRequest req);

 private:
  NodeLink link_;
  std::weak_ptr<node::GlobalCtx> ctx_;
};

// A VPN portal of the node: its kind, a client's configuration, the
// connected clients.
class VpnPortal {
 public:
  virtual ~VpnPortal() = default;
  virtual std::string vpn_type() const = 0;
  virtual boost::asio::awaitable<std::string> client_config(std::shared_ptr<peers::PeerManager> pm) = 0;
  virtual boost::asio::awaitable<std::vector<std::string>> connected_clients() = 0;
};

// The portal of every node here: kind "null", no configuration, no clients.
class NullVpnPortal final : public VpnPortal {
 public:
  std::string vpn_type() const override { return "null"; }
  boost::asio::awaitable<std::string> client_config(std::shared_ptr<peers::PeerManager>) override { co_return ""; }
  boost::asio::awaitable<std::vector<std::string>> connected_clients() override {
    co_return std::vector<std::string>{};
  }
};

// The portal as the node keeps it: one user at a time.
struct PortalSlot {
  async::AsyncMutex mu;
  std::unique_ptr<VpnPortal> portal;
};

class VpnPortalApiService {
 public:
  using Descriptor = pbi::VpnPortalApi;

  VpnPortalApiService(NodeLink link, std::weak_ptr<PortalSlot> portal, std::weak_ptr<peers::PeerManager> pm)
      : link_(std::move(link)), portal_(std::move(portal)), pm_(std::move(pm)) {}

  Call<pbi::GetVpnPortalInfoResponse> get_vpn_portal_info(BaseController ctrl, pbi::GetVpnPortalInfoRequest req);

 private:
  NodeLink link_;
  std::weak_ptr<PortalSlot> portal_;
  std::weak_ptr<peers::PeerManager> pm_;
};

}  // namespace tessarin::api
