#include "api/node_calls.h"

#include "api/services.h"
#include "proto/codec.h"

namespace tessarin::api {

boost::asio::awaitable<Result<std::string>> call_node(launcher::NetworkInstance& node, rpc::BaseController ctrl,
                                                      std::string method, proto::SValue params) {
  if (method == "running_info") {
    auto info = co_await node.get_running_info();
    if (!info) co_return std::unexpected(std::move(info.error()));
    co_return proto::to_structured(*info, {.redact_secrets = true});
  }
  auto services = services_of(node);
  if (!services) co_return std::unexpected(std::move(services.error()));
  auto r = co_await (*services)->json_call(std::move(ctrl), std::move(method), std::move(params));
  if (!r) co_return make_error(r.error().to_string());
  co_return std::move(*r);
}

}  // namespace tessarin::api
