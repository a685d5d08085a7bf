// The management read-backs and the configuration patch of one instance,
// as the launcher's running information and the control socket use them.
// Holds the instance weakly: once it is gone every call fails with the
// node context's not-available text.
//
// Thread-safety: call on the node's runtime.
#pragma once

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "pb/api_config.pb.h"
#include "pb/api_instance.pb.h"
#include "pb/api_manage.pb.h"

namespace tessarin::instance {

class Instance;

inline constexpr std::string_view kVersionText = "2.6.4";

class InstanceApi {
 public:
  explicit InstanceApi(std::weak_ptr<Instance> inst) : inst_(std::move(inst)) {}

  boost::asio::awaitable<Result<pb::api::instance::ListPeerResponse>> list_peer();
  boost::asio::awaitable<Result<pb::api::instance::ShowNodeInfoResponse>> show_node_info();
  boost::asio::awaitable<Result<pb::api::instance::ListRouteResponse>> list_route();
  boost::asio::awaitable<Result<pb::api::instance::GetForeignNetworkSummaryResponse>> get_foreign_network_summary();
  // The networks this node hosts for others, with their peers (digests
  // redacted in every read-back form).
  boost::asio::awaitable<Result<pb::api::instance::ListForeignNetworkResponse>> list_foreign_network();
  boost::asio::awaitable<Result<pb::api::instance::GetVpnPortalInfoResponse>> get_vpn_portal_info();
  // Secrets redacted.
  boost::asio::awaitable<Result<pb::api::config::GetConfigResponse>> get_config();
  // A request without patch changes nothing.
  boost::asio::awaitable<Result<pb::api::config::PatchConfigResponse>> patch_config(
      pb::api::config::PatchConfigRequest request);
  boost::asio::awaitable<Result<pb::api::instance::ListConnectorResponse>> list_connector();

 private:
  Result<std::shared_ptr<Instance>> lock() const;
  std::weak_ptr<Instance> inst_;
};

}  // namespace tessarin::instance
