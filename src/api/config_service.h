// The configuration service: the running configuration read back (secrets
// redacted) and configuration patches applied to the running node.
#pragma once

#include <memory>

#include "api/node_link.h"
#include "pb/api_config.pb.h"

namespace tessarin::instance {
class Instance;
}
namespace tessarin::node {
class GlobalCtx;
}

namespace tessarin::api {

namespace pbc = pb::api::config;

class ConfigApiService {
 public:
  using Descriptor = pbc::ConfigApi;

  ConfigApiService(NodeLink link, std::weak_ptr<instance::Instance> inst, std::weak_ptr<node::GlobalCtx> ctx)
      : link_(std::move(link)), inst_(std::move(inst)), ctx_(std::move(ctx)) {}

  // A request without patch succeeds at once and changes nothing; a refused
  // patch fails with the patcher's error.
  Call<pbc::PatchConfigResponse> patch_config(BaseController ctrl, pbc::PatchConfigRequest req);
  Call<pbc::GetConfigResponse> get_config(BaseController ctrl, pbc::GetConfigRequest req);

 private:
  NodeLink link_;
  std::weak_ptr<instance::Instance> inst_;
  std::weak_ptr<node::GlobalCtx> ctx_;
};

}  // namespace tessarin::api
