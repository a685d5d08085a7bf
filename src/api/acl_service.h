// The ACL service: the access rules' counters and connection table as they
// work on the node's traffic, and the port whitelists of its configuration.
#pragma once

#include <memory>

#include "api/node_link.h"
#include "pb/api_instance.pb.h"

namespace tessarin::peers {
class PeerManager;
}
namespace tessarin::node {
class GlobalCtx;
}

namespace tessarin::api {

namespace pbi = pb::api::instance;

class AclApiService {
 public:
  using Descriptor = pbi::AclApi;

  AclApiService(NodeLink link, std::weak_ptr<peers::PeerManager> pm, std::weak_ptr<node::GlobalCtx> ctx)
      : link_(std::move(link)), pm_(std::move(pm)), ctx_(std::move(ctx)) {}

  // One processor for the whole answer, even while a patch swaps it.
  Call<pbi::GetAclStatsResponse> get_acl_stats(BaseController ctrl, pbi::GetAclStatsRequest req);
  Call<pbi::GetWhitelistResponse> get_whitelist(BaseController ctrl, pbi::GetWhitelistRequest req);

 private:
  NodeLink link_;
  std::weak_ptr<peers::PeerManager> pm_;
  std::weak_ptr<node::GlobalCtx> ctx_;
};

}  // namespace tessarin::api
