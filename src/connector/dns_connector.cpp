#include "connector/dns_connector.h"

#include <map>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/log.h"
#include "base/utf8.h"
#include "base/random.h"
#include "connector/relabel.h"

TESSARIN_LOGGER("tessarin::connector::dns_connector")

// g++ 12 misreports Asio's coroutine frame allocator as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tessarin::connector {
namespace asio = boost::asio;

namespace {
Error from_core(const CoreError& e) { return Error(e.to_string()); }
}  // namespace

std::vector<Url> txt_urls(std::string_view txt) {
  std::vector<Url> out;
  size_t start = 0;
  while (start <= txt.size()) {
    size_t sp = txt.find(' ', start);
    if (sp == std::string_view::npos) sp = txt.size();
    auto piece = txt.substr(start, sp - start);
    start = sp + 1;
    if (piece.empty()) continue;
    auto url = Url::parse(piece);
    if (!url) continue;
    if (!is_ip_scheme(url->scheme())) {
      logger().debug("skip txt url of scheme {}: {}", url->scheme(), url->str());
      continue;
    }
    out.push_back(std::move(*url));
  }
  return out;
}

std::optional<size_t> choose_srv(const std::vector<SrvCandidate>& c, std::mt19937_64& r) {
  if (c.empty()) return std::nullopt;
  uint16_t best = c[0].priority;
  for (const auto& x : c) best = std::min(best, x.priority);
  std::vector<size_t> group;
  uint64_t total = 0;
  for (size_t i = 0; i < c.size(); ++i) {
    if (c[i].priority != best) continue;
    group.push_back(i);
    total += c[i].weight;
  }
  if (total == 0) return group[std::uniform_int_distribution<size_t>(0, group.size() - 1)(r)];
  const uint64_t pick = std::uniform_int_distribution<uint64_t>(0, total - 1)(r);
  uint64_t running = 0;
  for (size_t i : group) {
    running += c[i].weight;
    if (running > pick) return i;
  }
  return group.back();
}

std::string srv_name(std::string_view protocol, std::string_view domain) {
  return fmt::format("_tessarin._{}.{}", protocol, domain);
}

std::shared_ptr<node::DnsResolver> DnsTunnelConnector::dns() const {
  return env_.dns ? env_.dns : node::default_resolver();
}

std::string DnsTunnelConnector::debug_text() const {
  return fmt::format("DnsTunnelConnector {{ addr: {}, bind_addrs: {}, ip_version: {}, scheme: {} }}", addr_.str(),
                     bind_addrs_.size(), tunnel::to_string(ip_version_), scheme_kind_debug(scheme_));
}

asio::awaitable<tunnel::TunnelResult<tunnel::TunnelPtr>> DnsTunnelConnector::connect() {
  Result<ConnectorPtr> picked = make_error("");
  const bool has_host = addr_.has_host() && !addr_.host_str().empty();
  if (scheme_ == tunnel::TunnelScheme::Txt) {
    if (!has_host) co_return tunnel::tunnel_error(tunnel::TunnelError::general(Error("host should not be empty in txt url")));
    picked = co_await handle_txt_record(std::string(addr_.host_str()));
    if (!picked) picked = std::unexpected(std::move(picked.error()).context("get txt record url failed"));
  } else if (scheme_ == tunnel::TunnelScheme::Srv) {
    if (!has_host) co_return tunnel::tunnel_error(tunnel::TunnelError::general(Error("host should not be empty in srv url")));
    picked = co_await handle_srv_record(std::string(addr_.host_str()));
    if (!picked) picked = std::unexpected(std::move(picked.error()).context("get srv record url failed"));
  } else {
    picked = make_error("unsupported dns scheme: " + scheme_kind_debug(scheme_));
  }
  if (!picked) co_return tunnel::tunnel_error(tunnel::TunnelError::general(std::move(picked.error())));
  auto inner = co_await (*picked)->connect();
  if (!inner) co_return std::unexpected(std::move(inner.error()));
  co_return relabel_tunnel(std::move(*inner), addr_, false);
}

asio::awaitable<Result<ConnectorPtr>> DnsTunnelConnector::handle_txt_record(std::string domain) {
  auto records = co_await dns()->lookup_txt(domain);
  std::optional<std::string> txt;
  Error failure;
  if (!records) {
    failure = std::move(records.error()).context("txt_lookup failed, domain_name: " + domain);
  } else if (records->empty() || records->front().empty()) {
    failure = Error("no txt record found, domain_name: " + domain);
  } else {
    // The resolver joins a record's character-strings.
    txt = encode_utf8(decode_utf8_lossy(records->front()));
    logger().info("get txt record txt_data={} domain_name={}", *txt, domain);
  }
  if (!txt) {
    auto e = std::move(failure).context("resolve txt record failed, domain_name: " + domain);
    logger().error("handle_txt_record error={}", e.full_text());
    co_return std::unexpected(std::move(e));
  }
  auto urls = txt_urls(*txt);
  if (urls.empty()) {
    Error e(fmt::format("no valid url found, txt_data: {}, expecting an url list splitted by space", *txt));
    logger().error("handle_txt_record error={}", e.full_text());
    co_return std::unexpected(std::move(e));
  }
  const auto& url = urls[std::uniform_int_distribution<size_t>(0, urls.size() - 1)(thread_rng())];
  auto connector = co_await create_connector_by_url(url.str(), env_, ip_version_);
  if (!connector) co_return std::unexpected(from_core(connector.error()));
  logger().info("handle_txt_record return={}", (*connector)->debug_string());
  co_return std::move(*connector);
}

asio::awaitable<std::vector<SrvCandidate>> DnsTunnelConnector::lookup_srv(std::string protocol, std::string name) {
  std::vector<SrvCandidate> out;
  auto records = co_await dns()->lookup_srv(name);
  if (!records) {
    logger().info("srv_lookup failed, srv_domain: {}: {}", name, records.error().full_text());
    co_return out;
  }
  logger().info("srv_lookup response records={} srv_domain={}", records->size(), name);
  for (const auto& r : *records) {
    Result<Url> parsed = make_error("");
    const std::string text = fmt::format("{}://{}:{}", protocol, r.target, r.port);
    if (r.port == 0) {
      parsed = make_error("port must be non-zero");
    } else if (r.target.empty() || r.target == ".") {
      parsed = make_error("target is empty: service not offered");
    } else if (auto u = Url::parse(text)) {
      parsed = std::move(*u);
    } else {
      parsed = make_error(fmt::format("parse dst_url failed, protocol: {}, connector_dst: {}, port: {}, dst_url: {}",
                                      protocol, r.target, r.port, text));
    }
    if (!parsed) {
      log::get("CORE")->warn("got invalid srv record {}", parsed.error().full_text());
      continue;
    }
    logger().info("parsed_record={} priority={} weight={} srv_domain={}", parsed->str(), r.priority, r.weight, name);
    out.push_back({std::move(*parsed), r.priority, r.weight});
  }
  co_return out;
}

asio::awaitable<Result<ConnectorPtr>> DnsTunnelConnector::handle_srv_record(std::string domain) {
  using namespace asio::experimental::awaitable_operators;
  logger().info("handle_srv_record: {}", domain);
  logger().info("build srv_domains: [(Tcp, \"{}\"), (Udp, \"{}\"), (Quic, \"{}\")]", srv_name("tcp", domain),
                srv_name("udp", domain), srv_name("quic", domain));
  auto [tcp, udp, quic] = co_await (lookup_srv("tcp", srv_name("tcp", domain)) &&
                                    lookup_srv("udp", srv_name("udp", domain)) &&
                                    lookup_srv("quic", srv_name("quic", domain)));
  // One entry per URL; a later record replaces an earlier one.
  std::map<std::string, SrvCandidate> table;
  for (auto* list : {&tcp, &udp, &quic})
    for (auto& c : *list) table.insert_or_assign(c.url.str(), std::move(c));
  std::vector<SrvCandidate> candidates;
  for (auto& [_, c] : table) candidates.push_back(std::move(c));
  auto chosen = choose_srv(candidates, thread_rng());
  if (!chosen) {
    Error e("no srv record found");
    logger().error("handle_srv_record error={}", e.full_text());
    co_return std::unexpected(std::move(e));
  }
  auto connector = co_await create_connector_by_url(candidates[*chosen].url.str(), env_, ip_version_);
  if (!connector) co_return std::unexpected(from_core(connector.error()));
  logger().info("handle_srv_record return={}", (*connector)->debug_string());
  co_return std::move(*connector);
}

}  // namespace tessarin::connector
