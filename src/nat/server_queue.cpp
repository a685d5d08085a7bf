#include "nat/server_queue.h"

#include <charconv>

#include "base/log.h"

namespace tessarin::nat {
TESSARIN_LOGGER("tessarin::common::stun")

Result<ServerHostPort> parse_server_text(const std::string& text) {
  boost::system::error_code ec;
  auto literal = boost::asio::ip::make_address_v6(text, ec);
  if (!ec) return ServerHostPort{literal.to_string(), kDefaultStunPort};
  std::string host = text;
  std::string port_text;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string::npos) return make_error("invalid stun server " + text);
    host = text.substr(1, close - 1);
    if (close + 1 < text.size()) {
      if (text[close + 1] != ':') return make_error("invalid stun server " + text);
      port_text = text.substr(close + 2);
    }
  } else if (auto colon = text.rfind(':'); colon != std::string::npos) {
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }
  uint16_t port = kDefaultStunPort;
  if (!port_text.empty() || (text.find(':') != std::string::npos && text.front() != '[')) {
    auto [p, err] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (err != std::errc() || p != port_text.data() + port_text.size() || port_text.empty()) {
      return make_error("invalid stun server port " + text);
    }
  }
  if (host.empty()) return make_error("invalid stun server " + text);
  return ServerHostPort{host, port};
}

std::vector<Endpoint> sample_addrs(const std::vector<Endpoint>& addrs, uint32_t max, std::mt19937_64& rng) {
  std::vector<Endpoint> out;
  for (size_t i = 0; i < addrs.size(); ++i) {
    if (out.size() < max) {
      out.push_back(addrs[i]);
      continue;
    }
    std::uniform_int_distribution<size_t> pick(0, i);  // [0, max + n)
    if (auto j = pick(rng); j < max) out[j] = addrs[i];
  }
  return out;
}

boost::asio::awaitable<std::optional<Endpoint>> resolve_stun_server(StunServerQueue& q, const StunLookups& lookups,
                                                                    std::mt19937_64& rng) {
  for (;;) {
    if (!q.resolved_addrs.empty()) {
      auto e = q.resolved_addrs.front();
      q.resolved_addrs.pop_front();
      co_return e;
    }
    if (q.servers.empty()) co_return std::nullopt;
    std::string text = std::move(q.servers.front());
    q.servers.pop_front();
    if (text.starts_with("txt:")) {
      auto domain = text.substr(4);
      if (q.txt_domains.size() >= kMaxTxtLookups || !q.txt_domains.insert(domain).second) {
        logger().warn("get txt record failed when resolve stun server domain_name={} e=txt indirection loop", domain);
        continue;
      }
      auto txt = co_await lookups.txt(domain);
      if (!txt) {
        logger().warn("get txt record failed when resolve stun server domain_name={} e={}", domain, txt.error());
        continue;
      }
      std::vector<std::string> hosts;
      size_t start = 0;
      for (;;) {
        auto sp = txt->find(' ', start);
        hosts.push_back(txt->substr(start, sp == std::string::npos ? std::string::npos : sp - start));
        if (sp == std::string::npos) break;
        start = sp + 1;
      }
      logger().info("get txt record success when resolve stun server domain_name={} hosts={}", domain,
                     fmt::join(hosts, ","));
      q.servers.insert(q.servers.begin(), hosts.begin(), hosts.end());
      continue;
    }
    auto hp = parse_server_text(text);
    if (!hp) {
      logger().warn("lookup host for stun failed host={} e={}", text, hp.error());
      continue;
    }
    auto ips = co_await lookups.host(hp->host);
    if (!ips) {
      logger().warn("lookup host for stun failed host={} e={}", text, ips.error());
      continue;
    }
    std::vector<Endpoint> wanted;
    for (const auto& ip : *ips) {
      if (ip.is_v6() == q.want_ipv6) wanted.emplace_back(ip, hp->port);
    }
    auto chosen = sample_addrs(wanted, q.max_addrs_per_host, rng);
    q.resolved_addrs.assign(chosen.begin(), chosen.end());
  }
}

boost::asio::awaitable<std::vector<Endpoint>> resolve_all(std::vector<std::string> servers, uint32_t per_host,
                                                          bool want_ipv6, size_t limit, const StunLookups& lookups,
                                                          std::mt19937_64& rng) {
  StunServerQueue q;
  q.servers.assign(servers.begin(), servers.end());
  q.max_addrs_per_host = per_host;
  q.want_ipv6 = want_ipv6;
  std::vector<Endpoint> out;
  while (out.size() < limit) {
    auto e = co_await resolve_stun_server(q, lookups, rng);
    if (!e) break;
    out.push_back(*e);
  }
  co_return out;
}

}  // namespace tessarin::nat
