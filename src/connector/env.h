// What every connector is built with: the node context and the name
// resolution and HTTP facilities it dials through. Tests replace the
// facilities; a node uses the process-wide ones.
#pragma once

#include <memory>

#include "async/clock.h"
#include "connector/http_client.h"
#include "node/dns_resolver.h"
#include "node/global_ctx.h"
#include "tunnel/resolve.h"

namespace tessarin::connector {

struct ConnectorEnv {
  std::shared_ptr<node::GlobalCtx> global_ctx;
  // Host addresses: the OS resolver first, then the node's DNS resolver.
  tunnel::ResolverSet resolvers;
  // TXT and SRV look-ups.
  std::shared_ptr<node::DnsResolver> dns;
  std::shared_ptr<HttpClient> http;
};

// The node's environment: the process-wide DNS resolver (also behind host
// look-ups that the OS resolver cannot answer) and libcurl.
ConnectorEnv make_connector_env(std::shared_ptr<node::GlobalCtx> ctx);

// Host look-ups through the node's DNS resolver.
class NodeDnsHostResolver final : public tunnel::HostResolver {
 public:
  explicit NodeDnsHostResolver(std::shared_ptr<node::DnsResolver> dns) : dns_(std::move(dns)) {}
  tunnel::asio::awaitable<Result<std::vector<tunnel::asio::ip::address>>> lookup(std::string host,
                                                                                 uint16_t port) override;

 private:
  std::shared_ptr<node::DnsResolver> dns_;
};

}  // namespace tessarin::connector
