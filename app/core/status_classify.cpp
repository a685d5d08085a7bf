#include "app/core/status_classify.h"

#include <algorithm>
#include <cctype>

#include <boost/asio/ip/address.hpp>

#include "base/url.h"
#include "peer_center/global_map.h"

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

namespace {

// The round trip of our own measured connections to `peer_id` that do not go
// to a relay, in whole milliseconds (at least 1); none before a measurement.
std::optional<uint32_t> measured_direct_ms(const NodeStatus& status, uint32_t peer_id,
                                           const std::vector<std::string>& server_hosts) {
  std::optional<uint32_t> best;
  for (const auto& peer : status.peers) {
    if (peer.peer_id != peer_id) continue;
    for (const auto& conn : peer.conns) {
      if (conn.is_closed || !conn.stats || conn.stats->latency_us == 0) continue;
      const std::string_view url =
          conn.tunnel && conn.tunnel->remote_addr ? std::string_view(conn.tunnel->remote_addr->url) : "";
      if (url_names_host(url, server_hosts)) continue;
      const auto ms = static_cast<uint32_t>(std::max<uint64_t>(1, (conn.stats->latency_us + 999) / 1000));
      if (!best || ms < *best) best = ms;
    }
  }
  return best;
}

// A route's path latency when every link on it has been measured: a link
// without a figure yet weighs kUnreportedLinkCost in it, so a path that
// reaches that weight may hold one, and is not shown.
std::optional<uint32_t> measured_path_ms(const pb::api::instance::Route& route) {
  const int32_t latency = route.path_latency_latency_first.value_or(route.path_latency);
  if (latency <= 0 || latency >= peer_center::kUnreportedLinkCost) return std::nullopt;
  return static_cast<uint32_t>(latency);
}

}  // namespace

bool has_answering_connection(const NodeStatus& status) {
  return std::ranges::any_of(status.peers, [](const pb::api::instance::PeerInfo& peer) {
    return std::ranges::any_of(peer.conns, [](const pb::api::instance::PeerConnInfo& c) {
      return !c.is_closed && c.stats && c.stats->latency_us > 0;
    });
  });
}

namespace {

// The peers with an open connection to a relay's URL, and what the open
// connections are.
struct ConnFacts {
  std::vector<uint32_t> server_peer_ids;
  bool direct_alive = false, any_open = false;
};

ConnFacts conn_facts(const NodeStatus& status, const std::vector<std::string>& server_hosts) {
  ConnFacts out;
  for (const auto& peer : status.peers) {
    bool relay = false;
    for (const auto& conn : peer.conns) {
      if (conn.is_closed) continue;
      out.any_open = true;
      const std::string_view url =
          conn.tunnel && conn.tunnel->remote_addr ? std::string_view(conn.tunnel->remote_addr->url) : "";
      if (url_names_host(url, server_hosts)) {
        relay = true;
      } else if (conn.stats) {
        out.direct_alive = true;
      }
    }
    if (relay) out.server_peer_ids.push_back(peer.peer_id);
  }
  return out;
}

bool is_other_member(const NodeStatus& status, const ConnFacts& facts, uint32_t peer_id) {
  if (status.my_peer_id && *status.my_peer_id == peer_id) return false;
  return std::ranges::find(facts.server_peer_ids, peer_id) == facts.server_peer_ids.end();
}

}  // namespace

bool has_other_member(const NodeStatus& status, const std::vector<std::string>& server_hosts) {
  const auto facts = conn_facts(status, server_hosts);
  return std::ranges::any_of(status.routes, [&](const auto& r) { return is_other_member(status, facts, r.peer_id); });
}

std::optional<boost::asio::ip::address_v4> vehicle_address(const NodeStatus& status,
                                                           const std::vector<std::string>& server_hosts) {
  const auto facts = conn_facts(status, server_hosts);
  for (const auto& route : status.routes) {
    if (!is_other_member(status, facts, route.peer_id) || route.proxy_cidrs.empty()) continue;
    if (route.ipv4_addr && route.ipv4_addr->address && route.ipv4_addr->address->addr != 0) {
      return boost::asio::ip::address_v4(route.ipv4_addr->address->addr);
    }
  }
  return std::nullopt;
}

LinkStatus classify(const NodeStatus& status, const std::vector<std::string>& server_hosts) {
  const auto facts = conn_facts(status, server_hosts);
  LinkStatus out;
  for (const auto& route : status.routes) {
    if (!is_other_member(status, facts, route.peer_id) || route.proxy_cidrs.empty()) continue;
    out.peer_online = true;
    for (auto latency : {measured_direct_ms(status, route.peer_id, server_hosts), measured_path_ms(route)}) {
      if (latency && (!out.latency_ms || *latency < *out.latency_ms)) out.latency_ms = latency;
    }
  }
  out.conn_kind = facts.direct_alive ? kDirect : facts.any_open ? kRelayed : kNoConnection;
  return out;
}

}  // namespace tessarin::app
