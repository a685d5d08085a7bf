#include "instance/instance_api.h"

#include "instance/config_patch.h"
#include "instance/instance.h"

namespace tessarin::instance {
namespace asio = boost::asio;

asio::awaitable<Result<pb::api::config::PatchConfigResponse>> InstanceApi::patch_config(
    pb::api::config::PatchConfigRequest request) {
  if (!request.patch) co_return pb::api::config::PatchConfigResponse{};
  auto inst = inst_.lock();
  if (!inst) co_return make_error(std::string(node::kGlobalCtxGoneText));
  // One patch at a time: a second one sees the first one's outcome.
  auto guard = co_await inst->patch_mutex().lock();
  auto r = co_await apply_config_patch(*inst, *request.patch);
  if (!r) co_return std::unexpected(r.error());
  co_return pb::api::config::PatchConfigResponse{};
}

}  // namespace tessarin::instance
