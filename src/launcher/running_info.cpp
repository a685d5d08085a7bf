#include "launcher/running_info.h"

#include <algorithm>
#include <charconv>

#include <boost/asio/ip/address_v4.hpp>

#include "base/log.h"
#include "base/stable_sort.h"
#include "base/url.h"
#include "instance/instance_api.h"
#include "proto/convert.h"

TESSARIN_LOGGER("tessarin::launcher")

namespace tessarin::launcher {
namespace pbi = pb::api::instance;

std::vector<pbi::PeerRoutePair> pair_routes_with_peers(const std::vector<pbi::Route>& routes,
                                                       const std::vector<pbi::PeerInfo>& peers) {
  std::vector<pbi::PeerRoutePair> pairs;
  pairs.reserve(routes.size());
  for (const auto& r : routes) {
    pbi::PeerRoutePair pair;
    pair.route = r;
    auto it = std::find_if(peers.begin(), peers.end(), [&](const pbi::PeerInfo& p) { return p.peer_id == r.peer_id; });
    if (it != peers.end()) pair.peer = *it;
    pairs.push_back(std::move(pair));
  }
  auto is_public = [](const pbi::PeerRoutePair& p) { return p.route->feature_flag && p.route->feature_flag->is_public_server; };
  auto addr = [](const pbi::PeerRoutePair& p) -> uint32_t {
    return p.route->ipv4_addr && p.route->ipv4_addr->address ? p.route->ipv4_addr->address->addr : 0;
  };
  tessarin::stable_sort(pairs.begin(), pairs.end(), [&](const auto& a, const auto& b) {
    if (is_public(a) != is_public(b)) return is_public(a);
    return addr(a) < addr(b);
  });
  return pairs;
}

std::optional<pb::common::Ipv4Inet> parse_virtual_ipv4(const std::string& text) {
  const auto slash = text.find('/');
  boost::system::error_code ec;
  const auto a = boost::asio::ip::make_address_v4(text.substr(0, slash), ec);
  if (ec) return std::nullopt;
  uint32_t len = 32;
  if (slash != std::string::npos) {
    const char* b = text.data() + slash + 1;
    const char* e = text.data() + text.size();
    auto [p, err] = std::from_chars(b, e, len);
    if (err != std::errc() || p != e || b == e || len > 32) return std::nullopt;
  }
  pb::common::Ipv4Inet out;
  out.address = proto::ipv4_addr_to_pb(a);
  out.network_length = len;
  return out;
}

pb::api::manage::MyNodeInfo my_node_info_from(const pbi::NodeInfo& node, std::optional<std::string> vpn_portal_cfg) {
  pb::api::manage::MyNodeInfo out;
  out.virtual_ipv4 = parse_virtual_ipv4(node.ipv4_addr);
  out.hostname = node.hostname;
  out.version = std::string(instance::kVersionText);
  out.ips = node.ip_list;
  out.stun_info = node.stun_info;
  for (const auto& text : node.listeners) {
    auto url = Url::parse(text);
    if (!url) {
      // A bad listener text costs its entry, never the whole answer.
      logger().warn("listener is not a url, left out of the running info: {}", text);
      continue;
    }
    out.listeners.push_back(proto::url_to_pb(*url));
  }
  out.vpn_portal_cfg = std::move(vpn_portal_cfg);
  out.peer_id = node.peer_id;
  return out;
}

void add_drops(pb::api::manage::NetworkInstanceRunningInfo& info, const std::vector<pbi::MetricSnapshot>& metrics) {
  for (const auto& m : metrics) {
    auto reason = m.labels.find("reason");
    if (m.value == 0 || reason == m.labels.end()) continue;
    if (m.name == "traffic_packets_dropped") info.packet_drops[reason->second] += m.value;
    if (m.name == "proxy_streams_refused") info.packet_drops["stream_" + reason->second] += m.value;
    if (m.name == "foreign_network_refusals") info.hosting_refusals[reason->second] += m.value;
  }
}

std::vector<pb::api::manage::AddressConflict> address_conflicts(uint32_t my_peer_id, const std::string& my_ipv4,
                                                               const std::vector<pb::api::instance::Route>& routes) {
  std::vector<pb::api::manage::AddressConflict> out;
  const auto mine = parse_virtual_ipv4(my_ipv4);
  if (!mine || !mine->address) return out;
  for (const auto& r : routes) {
    if (r.peer_id == my_peer_id || !r.ipv4_addr || !r.ipv4_addr->address || r.ipv4_addr->address->addr != mine->address->addr) continue;
    out.push_back({.address = proto::ipv4_addr_from_pb(*mine->address).to_string(),
                   .peer_id = r.peer_id,
                   .hostname = r.hostname});
  }
  return out;
}

}  // namespace tessarin::launcher
