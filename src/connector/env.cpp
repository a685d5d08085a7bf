#include "connector/env.h"

// g++ 12 misreports Asio's coroutine frame allocator as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tessarin::connector {

ConnectorEnv make_connector_env(std::shared_ptr<node::GlobalCtx> ctx) {
  ConnectorEnv env;
  env.global_ctx = std::move(ctx);
  env.dns = node::default_resolver();
  env.resolvers = tunnel::default_resolvers();
  if (!env.resolvers.global) env.resolvers.global = std::make_shared<NodeDnsHostResolver>(env.dns);
  env.http = curl_http_client();
  return env;
}

tunnel::asio::awaitable<Result<std::vector<tunnel::asio::ip::address>>> NodeDnsHostResolver::lookup(
    std::string host, uint16_t) {
  co_return co_await dns_->lookup_ip(std::move(host));
}

}  // namespace tessarin::connector
