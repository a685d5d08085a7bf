#include "api/config_service.h"

#include "api/texts.h"
#include "instance/instance_api.h"
#include "node/config_export.h"

namespace tessarin::api {

namespace {

Call<pbc::PatchConfigResponse> apply(std::weak_ptr<instance::Instance> inst, pbc::PatchConfigRequest req) {
  auto r = co_await instance::InstanceApi(std::move(inst)).patch_config(std::move(req));
  if (!r) co_return rpc::rpc_error(RpcError::ExecutionError{std::move(r.error())});
  co_return pbc::PatchConfigResponse{};
}

Call<pbc::GetConfigResponse> read_config(std::weak_ptr<node::GlobalCtx> ctx) {
  auto cfg = node::get_config(ctx);  // secrets redacted
  if (!cfg) co_return rpc::rpc_error(RpcError::ExecutionError{std::move(cfg.error())});
  co_return pbc::GetConfigResponse{.config = std::move(*cfg)};
}

}  // namespace

Call<pbc::PatchConfigResponse> ConfigApiService::patch_config(BaseController ctrl, pbc::PatchConfigRequest req) {
  // Parameters without the wrapper read as a request with no patch: answering
  // as if it were applied would hide that nothing changed.
  if (!req.patch) co_return rpc::rpc_error(RpcError::execution(std::string(kNotAPatchText)));
  co_return co_await run_on_node<pbc::PatchConfigResponse>(link_, ctrl, kGlobalCtxGone, apply(inst_, std::move(req)));
}

Call<pbc::GetConfigResponse> ConfigApiService::get_config(BaseController ctrl, pbc::GetConfigRequest) {
  co_return co_await run_on_node<pbc::GetConfigResponse>(link_, ctrl, kGlobalCtxGone, read_config(ctx_));
}

}  // namespace tessarin::api
