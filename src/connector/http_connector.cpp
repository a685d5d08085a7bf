#include "connector/http_connector.h"

#include <algorithm>
#include <random>

#include "base/log.h"
#include "base/utf8.h"
#include "base/random.h"
#include "connector/relabel.h"

TESSARIN_LOGGER("tessarin::connector::http_connector")

// g++ 12 misreports Asio's coroutine frame allocator as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tessarin::connector {
namespace asio = boost::asio;

namespace {
Error invalid_url(std::string text) { return Error("Invalid Url: " + std::move(text)); }

std::string form_decode(std::string_view s) {
  std::string plus(s);
  std::replace(plus.begin(), plus.end(), '+', ' ');
  return url_percent_decode(plus);
}

// Only a socket-address URL may come out of a bootstrap answer.
std::optional<Url> peer_url(std::string_view text) {
  auto u = Url::parse(text);
  if (!u || !is_ip_scheme(u->scheme())) return std::nullopt;
  return std::move(*u);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}
}  // namespace

std::string_view to_string(HttpRedirectType t) {
  switch (t) {
    case HttpRedirectType::Unknown: return "Unknown";
    case HttpRedirectType::RedirectToQuery: return "RedirectToQuery";
    case HttpRedirectType::RedirectToUrl: return "RedirectToUrl";
    case HttpRedirectType::BodyUrls: return "BodyUrls";
  }
  return "Unknown";
}

std::string HttpTunnelConnector::debug_text() const {
  return fmt::format("HttpTunnelConnector {{ addr: {}, bind_addrs: {}, ip_version: {}, redirect_type: {} }}",
                     addr_.str(), bind_addrs_.size(), tunnel::to_string(ip_version_), to_string(redirect_type()));
}

asio::awaitable<tunnel::TunnelResult<tunnel::TunnelPtr>> HttpTunnelConnector::connect() {
  auto chosen = co_await get_redirected_connector(addr_.str());
  if (!chosen)
    co_return tunnel::tunnel_error(
        tunnel::TunnelError::general(std::move(chosen.error()).context("get redirected url failed")));
  (*chosen)->set_ip_version(ip_version_);
  auto inner = co_await (*chosen)->connect();
  if (!inner) co_return std::unexpected(std::move(inner.error()));
  co_return relabel_tunnel(std::move(*inner), addr_, true);
}

asio::awaitable<Result<ConnectorPtr>> HttpTunnelConnector::build(const std::string& url_text) {
  auto c = co_await create_connector_by_url(url_text, env_, ip_version_);
  if (!c) co_return make_error(c.error().to_string());
  co_return std::move(*c);
}

asio::awaitable<Result<ConnectorPtr>> HttpTunnelConnector::get_redirected_connector(std::string url) {
  logger().info("get_redirected_url: {}", url);
  const std::string network = env_.global_ctx ? env_.global_ctx->get_network_identity().network_name : "";
  HttpRequest req;
  req.url = url;
  req.headers = {{"User-Agent", fmt::format("tessarin/{}", kCoreVersion)}, {"X-Network-Name", network}};
  logger().info("sending http request to {}, network_name: {}", url, network);
  auto client = env_.http ? env_.http : curl_http_client();
  auto resp = co_await client->get(std::move(req));
  if (!resp && resp.error().kind == HttpError::Kind::Join)
    co_return std::unexpected(invalid_url("task join error: " + resp.error().error.full_text()));
  if (!resp) {
    const char* what = resp.error().kind == HttpError::Kind::BadUrl ? "parsing url failed. url: "
                                                                     : "sending http request failed. url: ";
    co_return std::unexpected(std::move(resp.error().error).context(what + url));
  }
  const std::string body = encode_utf8(decode_utf8_lossy(resp->body));
  Result<ConnectorPtr> out = make_error("");
  if (resp->status >= 300 && resp->status <= 399) {
    auto location = resp->header("Location");
    if (!location) {
      out = std::unexpected(invalid_url("no redirect address found"));
    } else if (auto target = Url::parse(*location); !target) {
      out = std::unexpected(std::move(target.error()).context("parsing redirect url failed. url: " + *location));
    } else {
      out = co_await handle_302_redirect(std::move(*target), *location);
    }
  } else if (resp->status >= 200 && resp->status <= 299) {
    out = co_await handle_200_success(body);
  } else {
    out = std::unexpected(invalid_url(fmt::format("unexpected response, resp: {}, body: {}", resp->debug_text(), body)));
  }
  if (out) logger().info("get_redirected_connector return={}", (*out)->debug_string());
  else logger().info("get_redirected_connector return={}", out.error().full_text());
  co_return out;
}

asio::awaitable<Result<ConnectorPtr>> HttpTunnelConnector::handle_302_redirect(Url target, std::string location) {
  logger().info("redirect to {}", target.str());
  if (target.scheme() != "http" && target.scheme() != "https") {
    if (!is_ip_scheme(target.scheme())) co_return std::unexpected(invalid_url("no valid connector url found in url: " + target.str()));
    redirect_type_ = HttpRedirectType::RedirectToUrl;
    co_return co_await build(target.str());
  }
  std::vector<Url> from_query;
  if (auto q = target.query()) {
    size_t start = 0;
    while (start <= q->size()) {
      size_t amp = q->find('&', start);
      if (amp == std::string_view::npos) amp = q->size();
      auto pair = q->substr(start, amp - start);
      start = amp + 1;
      if (pair.empty()) continue;
      auto eq = pair.find('=');
      if (eq == std::string_view::npos) continue;
      if (auto u = peer_url(form_decode(pair.substr(eq + 1)))) from_query.push_back(std::move(*u));
    }
  }
  std::shuffle(from_query.begin(), from_query.end(), thread_rng());
  if (!from_query.empty()) {
    redirect_type_ = HttpRedirectType::RedirectToQuery;
    logger().info("try to create connector by url: {}", from_query.front().str());
    co_return co_await build(from_query.front().str());
  }
  const std::string prefix = std::string(target.scheme()) + "://";
  if (location.starts_with(prefix)) {
    if (auto u = peer_url(std::string_view(location).substr(prefix.size()))) {
      redirect_type_ = HttpRedirectType::RedirectToUrl;
      co_return co_await build(u->str());
    }
  }
  co_return std::unexpected(invalid_url("no valid connector url found in url: " + target.str()));
}

asio::awaitable<Result<ConnectorPtr>> HttpTunnelConnector::handle_200_success(std::string body) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < body.size()) {
    size_t nl = body.find('\n', start);
    if (nl == std::string::npos) nl = body.size();
    auto line = trim(std::string_view(body).substr(start, nl - start));
    start = nl + 1;
    if (!line.empty()) lines.emplace_back(line);
  }
  logger().info("get {} lines of connector urls", lines.size());
  std::shuffle(lines.begin(), lines.end(), thread_rng());
  for (const auto& line : lines) {
    if (!peer_url(line)) {
      logger().warn("invalid url: {}, skip it", line);
      continue;
    }
    redirect_type_ = HttpRedirectType::BodyUrls;
    co_return co_await build(line);
  }
  co_return std::unexpected(invalid_url("no valid connector url found, response body: " + body));
}

}  // namespace tessarin::connector
