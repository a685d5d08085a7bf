#include "app/core/status_classify.h"

#include <algorithm>
#include <cctype>

#include <boost/asio/ip/address.hpp>

#include "base/url.h"

namespace tessarin::app {
namespace {

std::string_view unbracket(std::string_view h) {
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') return h.substr(1, h.size() - 2);
  return h;
}

std::optional<boost::asio::ip::address> as_address(std::string_view h) {
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(std::string(unbracket(h)), ec);
  if (ec) return std::nullopt;
  return a;
}

bool same_host(std::string_view a, std::string_view b) {
  auto aa = as_address(a), ba = as_address(b);
  if (aa || ba) return aa && ba && *aa == *ba;
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

}  // namespace

std::vector<std::string> server_hosts_of(const std::vector<std::string>& peer_urls) {
  std::vector<std::string> out;
  for (const auto& text : peer_urls) {
    auto trimmed = std::string_view(text);
    while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.front()))) trimmed.remove_prefix(1);
    while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back()))) trimmed.remove_suffix(1);
    auto url = Url::parse(trimmed);
    if (!url || !url->has_host() || url->host_str().empty()) continue;
    out.emplace_back(url->host_str());
  }
  return out;
}

bool url_names_host(std::string_view url_text, const std::vector<std::string>& hosts) {
  auto url = Url::parse(url_text);
  if (!url || !url->has_host() || url->host_str().empty()) return false;
  return std::ranges::any_of(hosts, [&](const std::string& h) { return !h.empty() && same_host(url->host_str(), h); });
}

LinkStatus classify(const NodeStatus& status, const std::vector<std::string>& server_hosts) {
  std::vector<uint32_t> server_peer_ids;
  bool direct_alive = false, any_open = false;
  for (const auto& peer : status.peers) {
    bool relay = false;
    for (const auto& conn : peer.conns) {
      if (conn.is_closed) continue;
      any_open = true;
      const std::string_view url =
          conn.tunnel && conn.tunnel->remote_addr ? std::string_view(conn.tunnel->remote_addr->url) : "";
      if (url_names_host(url, server_hosts)) {
        relay = true;
      } else if (conn.stats) {
        direct_alive = true;
      }
    }
    if (relay) server_peer_ids.push_back(peer.peer_id);
  }
  LinkStatus out;
  for (const auto& route : status.routes) {
    if (status.my_peer_id && *status.my_peer_id == route.peer_id) continue;
    if (std::ranges::find(server_peer_ids, route.peer_id) != server_peer_ids.end()) continue;
    if (route.proxy_cidrs.empty()) continue;
    out.peer_online = true;
    const int32_t latency = route.path_latency_latency_first.value_or(route.path_latency);
    if (latency > 0 && (!out.latency_ms || static_cast<uint32_t>(latency) < *out.latency_ms)) {
      out.latency_ms = static_cast<uint32_t>(latency);
    }
  }
  out.conn_kind = direct_alive ? kDirect : any_open ? kRelayed : kNoConnection;
  return out;
}

}  // namespace tessarin::app
