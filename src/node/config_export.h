// The running configuration in the management API's NetworkConfig form, and
// the configuration service's get_config built on it.
#pragma once

#include <memory>

#include "base/error.h"
#include "config/config_loader.h"
#include "pb/api_manage.pb.h"

namespace tessarin::node {

class GlobalCtx;

using ManageNetworkConfig = pb::api::manage::NetworkConfig;

// Fills the message field by field; values equal to a default configuration's
// are left out where the management form expects that. Cannot fail. Secrets
// are in clear: pass the result through redact_secrets before it leaves the node.
ManageNetworkConfig network_config_from_loader(const config::ConfigLoader& config);

// The network secret, the private key and the group secrets become "<redacted>".
ManageNetworkConfig redact_secrets(ManageNetworkConfig config);

// For a run or patch request: every secret that reads "<redacted>" becomes
// the one `stored` holds, so a read-back can be edited and sent again.
Result<void> keep_stored_secrets(ManageNetworkConfig& incoming, const config::ConfigLoader& stored);

// get_config of the configuration service: the configuration of the node the
// weak reference leads to, secrets redacted. Fails with the node-context-gone
// error, which the RPC layer carries as an execution error.
Result<ManageNetworkConfig> get_config(const std::weak_ptr<GlobalCtx>& ctx);

}  // namespace tessarin::node
