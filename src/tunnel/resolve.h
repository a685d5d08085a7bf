// Turning a tunnel URL into one socket address: IP literals directly, host
// names through the operating system's resolver first and the node's DNS
// resolver after it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tunnel/tunnel.h"

namespace tessarin::tunnel {

// Looks up the addresses of a host name. Implementations may be called from
// many tasks at once.
class HostResolver {
 public:
  virtual ~HostResolver() = default;
  virtual asio::awaitable<Result<std::vector<asio::ip::address>>> lookup(std::string host, uint16_t port) = 0;
};

// The operating system's resolver (getaddrinfo on Asio's resolver thread).
class SystemResolver : public HostResolver {
 public:
  asio::awaitable<Result<std::vector<asio::ip::address>>> lookup(std::string host, uint16_t port) override;
};

struct ResolverSet {
  bool system_dns_first = true;
  std::shared_ptr<HostResolver> system = std::make_shared<SystemResolver>();
  // The node's DNS resolver; none until the node installs one.
  std::shared_ptr<HostResolver> global;
};

// Process-wide resolvers used by listeners and connectors. Thread-safe.
void set_default_resolvers(ResolverSet set);
ResolverSet default_resolvers();

// Default port of a tunnel scheme without one: tcp/udp 11010, quic 11012.
std::optional<uint16_t> default_tunnel_port(std::string_view scheme);

// One address of `url` of the requested version, picked at random among the
// candidates. Fails with InvalidAddr ("failed to resolve socket addr, url:
// ...") or NoDnsRecordFound.
asio::awaitable<TunnelResult<SocketAddr>> resolve_url_socket_addrs(Url url, IpVersion version,
                                                                   ResolverSet resolvers = default_resolvers());

}  // namespace tessarin::tunnel
