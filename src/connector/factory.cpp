#include "connector/factory.h"

#include <random>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <idn2.h>

#include "base/log.h"
#include "base/utf8.h"
#include "connector/dns_connector.h"
#include "connector/http_connector.h"
#include "base/random.h"
#include "tunnel/quic/quic_tunnel.h"
#include "tunnel/ring_tunnel.h"
#include "tunnel/tcp.h"
#include "tunnel/udp_tunnel.h"

TESSARIN_LOGGER("tessarin::common::dns")

// g++ 12 misreports Asio's coroutine frame allocator as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tessarin::connector {
namespace asio = boost::asio;
namespace ip = asio::ip;
using tunnel::IpVersion;
using tunnel::SocketAddr;
using tunnel::TunnelScheme;

namespace {

std::string addrs_text(const std::vector<SocketAddr>& addrs) {
  std::string s = "[";
  for (size_t i = 0; i < addrs.size(); ++i) s += (i ? ", " : "") + addrs[i].to_string();
  return s + "]";
}

CoreError invalid_url(std::string text) { return {CoreErrorKind::InvalidUrl, std::move(text)}; }

// The local address the OS would send from towards `dst`; no packet leaves.
Result<ip::address> probe_local_source(const SocketAddr& dst) {
  asio::io_context io;
  ip::udp::socket sock(io);
  boost::system::error_code ec;
  sock.open(ip::udp::v6(), ec);
  if (!ec) sock.bind({ip::address_v6::any(), 0}, ec);
  if (!ec) sock.connect(dst.udp(), ec);
  ip::udp::endpoint local;
  if (!ec) local = sock.local_endpoint(ec);
  if (ec) return make_error(ec.message());
  return local.address();
}

struct Candidate {
  SocketAddr addr;
  IpVersion version;
};

asio::awaitable<CoreResult<Candidate>> pick_candidate(const Url& url, const ConnectorEnv& env, IpVersion version) {
  auto addrs = co_await dns_socket_addrs(url, &tunnel_default_port, env.resolvers);
  if (!addrs)
    co_return peers::core_error(CoreError::tunnel(tunnel::TunnelError(tunnel::TunnelError::InvalidAddr{fmt::format(
                                    "failed to resolve socket addr, url: {}, error: {}", url.str(),
                                    addrs.error().full_text())}).to_string()));
  std::vector<SocketAddr> candidates;
  std::optional<std::string> reason;
  for (const auto& a : *addrs) {
    if ((version == IpVersion::V4 && !a.is_v4()) || (version == IpVersion::V6 && !a.is_v6())) continue;
    if (a.is_v4()) {
      candidates.push_back(a);
      continue;
    }
    if (env.global_ctx && is_own_virtual_ip(*env.global_ctx, a.ip)) {
      reason = fmt::format("{} resolves to Tessarin-managed IPv6 {}", url.str(), a.ip.to_string());
      continue;
    }
    auto local = probe_local_source(a);
    if (!local) {
      if (version == IpVersion::V6) co_return peers::core_error({CoreErrorKind::IOError, local.error().full_text()});
      reason = fmt::format("{} IPv6 candidate {} could not be validated: {}", url.str(), a.to_string(),
                           local.error().full_text());
      continue;
    }
    if (local->is_v6() && env.global_ctx && is_own_virtual_ip(*env.global_ctx, *local)) {
      reason = fmt::format("{} would use Tessarin-managed IPv6 {} as local source for {}", url.str(),
                           local->to_string(), a.to_string());
      continue;
    }
    candidates.push_back(a);
  }
  if (candidates.empty()) {
    if (reason) co_return peers::core_error(invalid_url(*reason + ", refusing overlay-backed underlay connection"));
    co_return peers::core_error(CoreError::tunnel(
        fmt::format("{}, ip version: {}", tunnel::TunnelError(tunnel::TunnelError::NoDnsRecordFound{version}).to_string(),
                    tunnel::to_string(version))));
  }
  IpVersion effective = version;
  if (version == IpVersion::Both) {
    const bool any4 = std::any_of(candidates.begin(), candidates.end(), [](auto& c) { return c.is_v4(); });
    const bool any6 = std::any_of(candidates.begin(), candidates.end(), [](auto& c) { return c.is_v6(); });
    effective = any4 && any6 ? IpVersion::Both : any4 ? IpVersion::V4 : IpVersion::V6;
  }
  const auto i = std::uniform_int_distribution<size_t>(0, candidates.size() - 1)(thread_rng());
  co_return Candidate{candidates[i], effective};
}

asio::awaitable<std::vector<SocketAddr>> bind_addrs_for(const node::GlobalCtx& ctx, const SocketAddr& chosen) {
  std::vector<SocketAddr> out;
  auto collector = ctx.get_ip_collector();
  if (!collector) co_return out;
  const node::IpList list = co_await collector->collect_ip_addrs();
  if (chosen.is_v4()) {
    for (const auto& a : list.interface_ipv4s) out.push_back({a, 0});
    co_return out;
  }
  std::vector<ip::address_v6> v6 = list.interface_ipv6s;
  if (list.public_ipv6) v6.push_back(*list.public_ipv6);
  for (const auto& a : v6)
    if (!is_own_virtual_ip(ctx, a)) out.push_back({a, 0});
  co_return out;
}

}  // namespace

bool is_ip_scheme(std::string_view scheme) { return scheme == "tcp" || scheme == "udp" || scheme == "quic"; }

std::optional<TunnelScheme> scheme_kind(std::string_view s) {
  static constexpr std::pair<std::string_view, TunnelScheme> kOrder[] = {
      {"http", TunnelScheme::Http}, {"https", TunnelScheme::Https}, {"ring", TunnelScheme::Ring},
      {"txt", TunnelScheme::Txt},   {"srv", TunnelScheme::Srv},     {"tcp", TunnelScheme::Tcp},
      {"udp", TunnelScheme::Udp},   {"quic", TunnelScheme::Quic}};
  for (const auto& [text, kind] : kOrder)
    if (s == text) return kind;
  return std::nullopt;
}

std::string scheme_kind_debug(TunnelScheme kind) {
  switch (kind) {
    case TunnelScheme::Tcp: return "Ip(Tcp)";
    case TunnelScheme::Udp: return "Ip(Udp)";
    case TunnelScheme::Quic: return "Ip(Quic)";
    case TunnelScheme::Http: return "Http";
    case TunnelScheme::Https: return "Https";
    case TunnelScheme::Ring: return "Ring";
    case TunnelScheme::Txt: return "Txt";
    case TunnelScheme::Srv: return "Srv";
  }
  return "Unknown";
}

bool is_own_virtual_ip(const node::GlobalCtx& ctx, const ip::address& a) {
  if (ctx.is_local_virtual_ip(a)) return true;
  return a.is_v6() && ctx.is_own_ipv6(a.to_v6());
}

Result<Url> normalize_url_host(Url url) {
  if (url.is_special() || url.host_kind() != HostKind::Domain || url.host_str().empty()) return url;
  const std::string decoded = url_percent_decode(url.host_str());
  if (!valid_utf8(decoded)) return make_error("host is not valid UTF-8: " + std::string(url.host_str()));
  char* ascii = nullptr;
  const int rc = idn2_to_ascii_8z(decoded.c_str(), &ascii, IDN2_NONTRANSITIONAL);
  if (rc != IDN2_OK) return make_error(fmt::format("failed to convert host {} to ascii: {}", decoded, idn2_strerror(rc)));
  std::string host(ascii);
  idn2_free(ascii);
  if (host == url.host_str()) return url;
  if (auto set = url.set_host(host); !set) return std::unexpected(std::move(set.error()).context("failed to set host " + host));
  return url;
}

std::optional<uint16_t> tunnel_default_port(const Url& url) { return tunnel::default_tunnel_port(url.scheme()); }

asio::awaitable<Result<std::vector<SocketAddr>>> dns_socket_addrs(const Url& url, const DefaultPortRule& default_port,
                                                                  const tunnel::ResolverSet& resolvers) {
  if (!url.has_host() || url.host_str().empty()) co_return make_error("Invalid Url: " + url.str());
  auto port = url.port();
  if (!port) port = default_port(url);
  if (!port) co_return make_error("Invalid Url: " + url.str());
  if (auto a = url.ip()) co_return std::vector<SocketAddr>{{*a, *port}};

  const std::string host(url.host_str());
  std::string system_failure;
  if (resolvers.system_dns_first && resolvers.system) {
    auto r = co_await resolvers.system->lookup(host, *port);
    if (r) {
      std::vector<SocketAddr> out;
      for (const auto& a : *r) out.push_back({a, *port});
      logger().debug("system dns lookup done a={}", addrs_text(out));
      co_return out;
    }
    // Said once, with the fallback's answer, if that fails too.
    logger().debug("system dns lookup failed e={}", r.error().full_text());
    system_failure = r.error().full_text();
  }
  Result<std::vector<ip::address>> r = make_error("no dns resolver");
  if (resolvers.global) r = co_await resolvers.global->lookup(host, *port);
  if (!r) {
    auto e = std::move(r.error());
    if (!system_failure.empty()) e = std::move(e).context("system resolver: " + system_failure + "; fallback resolver");
    co_return std::unexpected(std::move(e).context(fmt::format("failed to lookup ip, host: {}, port: {}", host, *port)));
  }
  std::vector<SocketAddr> out;
  for (const auto& a : *r) out.push_back({a, *port});
  co_return out;
}

asio::awaitable<CoreResult<ConnectorPtr>> create_connector_by_url(std::string_view url_text, const ConnectorEnv& env,
                                                                  IpVersion ip_version) {
  auto parsed = Url::parse(url_text);
  if (!parsed) co_return peers::core_error(invalid_url(std::string(url_text)));
  auto url = normalize_url_host(std::move(*parsed));
  if (!url) co_return peers::core_error(CoreError::anyhow(url.error().full_text()));
  const auto kind = scheme_kind(url->scheme());
  if (!kind)
    co_return peers::core_error(CoreError::tunnel(
        tunnel::TunnelError(tunnel::TunnelError::InvalidProtocol{std::string(url->scheme())}).to_string()));

  ConnectorPtr connector;
  switch (*kind) {
    case TunnelScheme::Http:
    case TunnelScheme::Https:
      connector = std::make_unique<HttpTunnelConnector>(*url, env);
      break;
    case TunnelScheme::Ring:
      connector = std::make_unique<tunnel::RingTunnelConnector>(*url);
      break;
    case TunnelScheme::Txt:
    case TunnelScheme::Srv:
      if (!url->has_host() || url->host_str().empty())
        co_return peers::core_error(invalid_url("host should not be empty in txt or srv url: " + url->str()));
      connector = std::make_unique<DnsTunnelConnector>(*url, env, *kind);
      break;
    case TunnelScheme::Tcp:
    case TunnelScheme::Udp:
    case TunnelScheme::Quic: {
      auto picked = co_await pick_candidate(*url, env, ip_version);
      if (!picked) co_return std::unexpected(std::move(picked.error()));
      if (*kind == TunnelScheme::Tcp) {
        connector = std::make_unique<tunnel::TcpTunnelConnector>(*url, env.resolvers);
      } else if (*kind == TunnelScheme::Udp) {
        auto clock = env.global_ctx ? env.global_ctx->clock() : async::system_clock();
        auto ex = co_await asio::this_coro::executor;
        connector = std::make_unique<tunnel::UdpTunnelConnector>(ex, *url, clock);
      } else {
        tunnel::quic::QuicFlags qf;
        if (env.global_ctx) qf.multi_thread = env.global_ctx->get_flags().multi_thread;
        connector = std::make_unique<tunnel::QuicTunnelConnector>(*url, qf, env.resolvers);
      }
      connector->set_resolved_addr(picked->addr);
      if (env.global_ctx && env.global_ctx->config().get_flags().bind_device)
        connector->set_bind_addrs(co_await bind_addrs_for(*env.global_ctx, picked->addr));
      connector->set_ip_version(picked->version);
      co_return std::move(connector);
    }
  }
  connector->set_ip_version(ip_version);
  co_return std::move(connector);
}

}  // namespace tessarin::connector
