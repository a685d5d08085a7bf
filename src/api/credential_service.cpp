#include "api/credential_service.h"

#include <algorithm>

#include "api/texts.h"
#include "base/log.h"
#include "base/utf8.h"
#include "node/global_ctx.h"
#include "peers/map/credential_manager.h"
#include "peers/manager/peer_manager.h"

TESSARIN_LOGGER("tessarin::api::credential")

namespace tessarin::api {
namespace {

struct Parts {
  std::shared_ptr<peers::PeerManager> pm;
  std::shared_ptr<node::GlobalCtx> ctx;
};

RpcResult<Parts> lock(const std::weak_ptr<peers::PeerManager>& pm, const std::weak_ptr<node::GlobalCtx>& ctx) {
  Parts p{pm.lock(), ctx.lock()};
  if (!p.pm || !p.ctx) return execution_error(kPeerManagerGone);
  return p;
}

bool is_admin(const node::GlobalCtx& ctx) {
  const auto id = ctx.get_network_identity();
  return id.network_secret && !id.network_secret->empty();
}

// A credential of this id that has not expired and still has its key.
bool is_live(node::GlobalCtx& ctx, const std::string& id) {
  auto m = std::dynamic_pointer_cast<peers::CredentialManager>(ctx.get_credential_manager());
  if (!m) return false;
  auto entry = m->get(id);
  if (!entry || entry->secret.empty()) return false;
  const auto live = m->list();  // the manager's own clock decides expiry
  return std::any_of(live.begin(), live.end(), [&](const auto& c) { return c.credential_id == id; });
}

RpcResult<pbi::GenerateCredentialResponse> generate(node::GlobalCtx& ctx, std::mutex& mu,
                                                    const pbi::GenerateCredentialRequest& req) {
  if (!is_admin(ctx)) return execution_error(kNotAdminGenerate);
  if (req.ttl_seconds <= 0) return execution_error(kBadTtl);
  peers::GenerateCredentialParams params{.groups = req.groups,
                                         .allow_relay = req.allow_relay,
                                         .allowed_proxy_cidrs = req.allowed_proxy_cidrs,
                                         .ttl_seconds = req.ttl_seconds,
                                         .credential_id = req.credential_id,
                                         .reusable = req.reusable};
  // Refused before anything else: an existing id must not answer success
  // for an expiry nobody could have.
  if (auto m = std::dynamic_pointer_cast<peers::CredentialManager>(ctx.get_credential_manager())) {
    if (auto expiry = m->expiry_for(req.ttl_seconds); !expiry) return execution_error(expiry.error().full_text());
  }
  std::lock_guard lock(mu);
  if (req.credential_id) {
    const std::string id(trim_white_space(*req.credential_id));
    if (!id.empty() && is_live(ctx, id)) {
      // Its secret went out when it was made; nobody gets it a second time.
      logger().info("credential {} exists; its secret is not given again", id);
      return pbi::GenerateCredentialResponse{.credential_id = id, .credential_secret = {}};
    }
  }
  auto made = peers::generate_credential(ctx, params);
  if (!made) return rpc::rpc_error(RpcError::ExecutionError{std::move(made.error())});
  return pbi::GenerateCredentialResponse{.credential_id = std::move(made->credential_id),
                                         .credential_secret = std::move(made->credential_secret)};
}

}  // namespace

Call<pbi::GenerateCredentialResponse> CredentialApiService::generate_credential(BaseController ctrl,
                                                                               pbi::GenerateCredentialRequest req) {
  auto lock_parts = [pm = pm_, ctx = ctx_] { return lock(pm, ctx); };
  auto work = [mu = generate_mu_, req = std::move(req)](Parts p) -> Call<pbi::GenerateCredentialResponse> {
    co_return generate(*p.ctx, *mu, req);
  };
  return run_locked<pbi::GenerateCredentialResponse>(link_, std::move(ctrl), kPeerManagerGone, lock_parts,
                                                     std::move(work));
}

Call<pbi::RevokeCredentialResponse> CredentialApiService::revoke_credential(BaseController ctrl,
                                                                           pbi::RevokeCredentialRequest req) {
  auto lock_parts = [pm = pm_, ctx = ctx_] { return lock(pm, ctx); };
  auto work = [id = std::move(req.credential_id)](Parts p) -> Call<pbi::RevokeCredentialResponse> {
    auto r = peers::revoke_credential(*p.ctx, id);
    if (!r) co_return rpc::rpc_error(RpcError::ExecutionError{std::move(r.error())});
    co_return pbi::RevokeCredentialResponse{.success = *r};
  };
  return run_locked<pbi::RevokeCredentialResponse>(link_, std::move(ctrl), kPeerManagerGone, lock_parts,
                                                   std::move(work));
}

Call<pbi::ListCredentialsResponse> CredentialApiService::list_credentials(BaseController ctrl,
                                                                         pbi::ListCredentialsRequest) {
  auto lock_parts = [pm = pm_, ctx = ctx_] { return lock(pm, ctx); };
  auto work = [](Parts p) -> Call<pbi::ListCredentialsResponse> {
    auto list = peers::list_credentials(*p.ctx);
    if (!list) co_return rpc::rpc_error(RpcError::ExecutionError{std::move(list.error())});
    pbi::ListCredentialsResponse out;
    for (auto& c : *list) {
      out.credentials.push_back(pbi::CredentialInfo{.credential_id = std::move(c.credential_id),
                                                    .groups = std::move(c.groups),
                                                    .allow_relay = c.allow_relay,
                                                    .expiry_unix = c.expiry_unix,
                                                    .allowed_proxy_cidrs = std::move(c.allowed_proxy_cidrs),
                                                    .reusable = c.reusable});
    }
    co_return out;
  };
  return run_locked<pbi::ListCredentialsResponse>(link_, std::move(ctrl), kPeerManagerGone, lock_parts,
                                                  std::move(work));
}

}  // namespace tessarin::api
