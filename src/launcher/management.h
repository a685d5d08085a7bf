// The management services of a running node as the launcher keeps them: a
// layer above builds them once the node has started (LauncherOptions::
// make_services), the launcher holds them in its slot, and reads through
// them the queries its running information is gathered from.
#pragma once

#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "async/task_set.h"
#include "instance/instance.h"
#include "pb/api_config.pb.h"
#include "pb/api_instance.pb.h"
#include "rpc/error.h"

namespace tessarin::launcher {

// What the services are built from. `calls` runs management work on the
// node's runtime; the launcher stops it before the node goes, so a call
// made after that fails instead of waiting for a runtime that is gone.
struct StartedNode {
  std::shared_ptr<instance::Instance> instance;
  std::weak_ptr<async::TaskSet> calls;
};

// The typed queries of the running information. Each may be awaited on any
// runtime; none keeps the node alive.
class ManagementServices {
 public:
  virtual ~ManagementServices() = default;

  virtual boost::asio::awaitable<rpc::RpcResult<pb::api::instance::ListPeerResponse>> list_peer(
      rpc::BaseController ctrl, pb::api::instance::ListPeerRequest req) = 0;
  virtual boost::asio::awaitable<rpc::RpcResult<pb::api::instance::ShowNodeInfoResponse>> show_node_info(
      rpc::BaseController ctrl, pb::api::instance::ShowNodeInfoRequest req) = 0;
  virtual boost::asio::awaitable<rpc::RpcResult<pb::api::instance::GetVpnPortalInfoResponse>> get_vpn_portal_info(
      rpc::BaseController ctrl, pb::api::instance::GetVpnPortalInfoRequest req) = 0;
  virtual boost::asio::awaitable<rpc::RpcResult<pb::api::instance::ListRouteResponse>> list_route(
      rpc::BaseController ctrl, pb::api::instance::ListRouteRequest req) = 0;
  virtual boost::asio::awaitable<rpc::RpcResult<pb::api::instance::GetForeignNetworkSummaryResponse>>
  get_foreign_network_summary(rpc::BaseController ctrl, pb::api::instance::GetForeignNetworkSummaryRequest req) = 0;
  virtual boost::asio::awaitable<rpc::RpcResult<pb::api::config::GetConfigResponse>> get_config(
      rpc::BaseController ctrl, pb::api::config::GetConfigRequest req) = 0;
  // Services without statistics report none.
  virtual boost::asio::awaitable<rpc::RpcResult<pb::api::instance::GetStatsResponse>> get_stats(
      rpc::BaseController, pb::api::instance::GetStatsRequest) {
    co_return pb::api::instance::GetStatsResponse{};
  }
};

using ManagementFactory = std::function<std::shared_ptr<ManagementServices>(const StartedNode&)>;

}  // namespace tessarin::launcher
