// The credential service: credentials of the node's network issued, revoked
// and listed. A credential's secret leaves the node once, in the answer that
// creates it; asking again for a live credential id answers the id alone.
#pragma once

#include <memory>
#include <mutex>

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

class CredentialApiService {
 public:
  using Descriptor = pbi::CredentialApi;

  CredentialApiService(NodeLink link, std::weak_ptr<peers::PeerManager> pm, std::weak_ptr<node::GlobalCtx> ctx)
      : link_(std::move(link)), pm_(std::move(pm)), ctx_(std::move(ctx)) {}

  // An expired credential of the given id is replaced by a new one.
  Call<pbi::GenerateCredentialResponse> generate_credential(BaseController ctrl, pbi::GenerateCredentialRequest req);
  Call<pbi::RevokeCredentialResponse> revoke_credential(BaseController ctrl, pbi::RevokeCredentialRequest req);
  Call<pbi::ListCredentialsResponse> list_credentials(BaseController ctrl, pbi::ListCredentialsRequest req);

 private:
  NodeLink link_;
  std::weak_ptr<peers::PeerManager> pm_;
  std::weak_ptr<node::GlobalCtx> ctx_;
  // Look-up and creation of one id go together.
  std::shared_ptr<std::mutex> generate_mu_ = std::make_shared<std::mutex>();
};

}  // namespace tessarin::api
