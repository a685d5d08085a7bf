#include "tunnel/resolve.h"

#include <mutex>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "base/random.h"

TESSARIN_LOGGER("tessarin::tunnel::resolve")

// g++ 12 misreports Asio's coroutine frame allocator as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tessarin::tunnel {

namespace {
std::mutex g_mu;
ResolverSet& g_set() {
  static ResolverSet set;
  return set;
}

std::string join_addrs(const std::vector<asio::ip::address>& addrs) {
  std::string s = "[";
  for (size_t i = 0; i < addrs.size(); ++i) s += (i ? ", " : "") + addrs[i].to_string();
  return s + "]";
}
}  // namespace

void set_default_resolvers(ResolverSet set) {
  std::lock_guard lock(g_mu);
  g_set() = std::move(set);
}

ResolverSet default_resolvers() {
  std::lock_guard lock(g_mu);
  return g_set();
}

asio::awaitable<Result<std::vector<asio::ip::address>>> SystemResolver::lookup(std::string host, uint16_t port) {
  asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [ec, results] =
      co_await resolver.async_resolve(host, std::to_string(port), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return make_error(ec.message());
  std::vector<asio::ip::address> out;
  for (const auto& r : results) out.push_back(r.endpoint().address());
  co_return out;
}

std::optional<uint16_t> default_tunnel_port(std::string_view scheme) {
  if (scheme == "tcp" || scheme == "udp") return 11010;
  if (scheme == "quic") return 11012;
  return std::nullopt;
}

asio::awaitable<TunnelResult<SocketAddr>> resolve_url_socket_addrs(Url url, IpVersion version,
                                                                   ResolverSet resolvers) {
  auto fail = [&](const std::string& err) {
    return tunnel_error(TunnelError::InvalidAddr{
        fmt::format("failed to resolve socket addr, url: {}, error: {}", url.str(), err)});
  };
  if (!url.has_host() || url.host_str().empty()) co_return fail("Invalid Url: " + url.str());
  auto port = url.port();
  if (!port) port = default_tunnel_port(url.scheme());
  if (!port) co_return fail("Invalid Url: " + url.str());

  std::vector<asio::ip::address> ips;
  if (auto ip = url.ip()) {
    ips.push_back(*ip);
  } else {
    std::string host(url.host_str());
    std::string system_failure;
    bool done = false;
    if (resolvers.system_dns_first && resolvers.system) {
      auto r = co_await resolvers.system->lookup(host, *port);
      if (r) {
        logger().debug("system dns lookup done a={}", join_addrs(*r));
        ips = std::move(*r);
        done = true;
      } else {
        // Said once, with the fallback's answer, if that fails too.
        logger().debug("system dns lookup failed e={}", r.error().full_text());
        system_failure = "system resolver: " + r.error().full_text() + "; fallback resolver: ";
      }
    }
    if (!done) {
      Result<std::vector<asio::ip::address>> r = make_error("no dns resolver");
      if (resolvers.global) r = co_await resolvers.global->lookup(host, *port);
      if (!r) co_return fail(fmt::format("dns lookup ip address failed, host: {}, port: {}: {}{}", host, *port,
                                         system_failure, r.error().full_text()));
      ips = std::move(*r);
    }
  }
  logger().debug("convert url to socket addrs addrs={} ip_version={} url={}", join_addrs(ips), to_string(version),
                 url.str());
  std::erase_if(ips, [&](const asio::ip::address& a) {
    return (version == IpVersion::V4 && !a.is_v4()) || (version == IpVersion::V6 && !a.is_v6());
  });
  if (ips.empty()) co_return tunnel_error(TunnelError::NoDnsRecordFound{version});
  auto pick = std::uniform_int_distribution<size_t>(0, ips.size() - 1)(thread_rng());
  co_return SocketAddr{ips[pick], *port};
}

}  // namespace tessarin::tunnel
