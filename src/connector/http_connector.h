// The connector for http:// and https:// URLs: one GET per connect, naming
// the node's network; the answer (a redirect or a body of URL lines) names
// the tcp/udp/quic peer URL that is dialled. No peer traffic goes over HTTP.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "connector/env.h"
#include "connector/factory.h"

namespace tessarin::connector {

inline constexpr std::string_view kCoreVersion = "2.6.4";

enum class HttpRedirectType : uint8_t { Unknown = 0, RedirectToQuery = 1, RedirectToUrl = 2, BodyUrls = 3 };
std::string_view to_string(HttpRedirectType t);

class HttpTunnelConnector final : public tunnel::TunnelConnector {
 public:
  HttpTunnelConnector(Url addr, ConnectorEnv env) : addr_(std::move(addr)), env_(std::move(env)) {}

  boost::asio::awaitable<tunnel::TunnelResult<tunnel::TunnelPtr>> connect() override;
  Url remote_url() const override { return addr_; }
  void set_bind_addrs(std::vector<tunnel::SocketAddr> addrs) override { bind_addrs_ = std::move(addrs); }
  void set_ip_version(tunnel::IpVersion v) override { ip_version_ = v; }

  boost::asio::awaitable<Result<ConnectorPtr>> get_redirected_connector(std::string url);
  boost::asio::awaitable<Result<ConnectorPtr>> handle_302_redirect(Url target, std::string location);
  boost::asio::awaitable<Result<ConnectorPtr>> handle_200_success(std::string body);

  HttpRedirectType redirect_type() const { return redirect_type_.load(); }
  std::string debug_text() const;

 private:
  boost::asio::awaitable<Result<ConnectorPtr>> build(const std::string& url_text);

  Url addr_;
  std::vector<tunnel::SocketAddr> bind_addrs_;
  tunnel::IpVersion ip_version_ = tunnel::IpVersion::Both;
  ConnectorEnv env_;
  std::atomic<HttpRedirectType> redirect_type_{HttpRedirectType::Unknown};
};

}  // namespace tessarin::connector
