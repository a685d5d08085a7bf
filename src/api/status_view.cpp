#include "api/status_view.h"

#include <fmt/format.h>

#include "proto/convert.h"
#include "proto/structured_value.h"

namespace tessarin::api {
namespace pbi = pb::api::instance;
namespace pbm = pb::api::manage;
namespace {

std::string ipv4_text(const std::optional<pb::common::Ipv4Inet>& inet) {
  if (!inet || !inet->address) return "-";
  return fmt::format("{}/{}", proto::ipv4_addr_from_pb(*inet->address).to_string(), inet->network_length);
}

std::string nat_text(int32_t n) {
  const auto name = pb::common::info_::NatType.name_of(n);
  return name.empty() ? fmt::format("{}", n) : std::string(name);
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : ", ") + i;
  return out.empty() ? "-" : out;
}

std::string ms_text(double ms) { return ms < 10 ? fmt::format("{:.1f} ms", ms) : fmt::format("{:.0f} ms", ms); }

// What the views say about one peer.
struct PeerLine {
  uint32_t peer_id = 0;
  std::string hostname, address, path, tunnel, latency, nat;
  std::vector<std::string> subnets;
};

// The first live connection: the one the node sends by.
const pbi::PeerConnInfo* live_conn(const std::optional<pbi::PeerInfo>& peer) {
  if (!peer) return nullptr;
  for (const auto& c : peer->conns)
    if (!c.is_closed) return &c;
  return nullptr;
}

std::string hostname_of(const pbm::NetworkInstanceRunningInfo& info, uint32_t peer_id) {
  for (const auto& r : info.routes)
    if (r.peer_id == peer_id) return r.hostname;
  return "";
}

PeerLine peer_line(const pbm::NetworkInstanceRunningInfo& info, const pbi::PeerRoutePair& pair) {
  PeerLine l;
  const pbi::Route route = pair.route.value_or(pbi::Route{});
  l.peer_id = route.peer_id;
  l.hostname = route.hostname.empty() ? "-" : route.hostname;
  l.address = ipv4_text(route.ipv4_addr);
  l.subnets = route.proxy_cidrs;
  l.nat = route.stun_info ? nat_text(route.stun_info->udp_nat_type) : "-";
  if (const auto* conn = live_conn(pair.peer)) {
    l.path = "direct";
    if (conn->tunnel) {
      l.tunnel = conn->tunnel->tunnel_type;
      if (conn->tunnel->remote_addr) l.tunnel += " " + conn->tunnel->remote_addr->url;
    }
    l.latency = conn->stats ? ms_text(static_cast<double>(conn->stats->latency_us) / 1000.0) : "-";
  } else {
    const std::string via = hostname_of(info, route.next_hop_peer_id);
    l.path = fmt::format("relayed via {}{}", route.next_hop_peer_id, via.empty() ? "" : " (" + via + ")");
    l.tunnel = "-";
    l.latency = route.path_latency > 0 ? ms_text(route.path_latency) : "-";
  }
  return l;
}

}  // namespace

Result<pbm::NetworkInstanceRunningInfo> parse_running_info(std::string_view json) {
  auto value = proto::parse_structured(json);
  if (!value) return make_error(value.error().text());
  pbm::NetworkInstanceRunningInfo info;
  auto r = proto::from_structured_value(pbm::NetworkInstanceRunningInfo::message_info(), &info, *value,
                                        {.json_value = true});
  if (!r) return make_error(r.error().text());
  return info;
}

std::string render_status(const pbm::NetworkInstanceRunningInfo& info) {
  const pbm::MyNodeInfo me = info.my_node_info.value_or(pbm::MyNodeInfo{});
  std::string out = fmt::format("node {} (peer id {}, version {})\n", me.hostname, me.peer_id, me.version);
  out += fmt::format("  address:   {}\n", ipv4_text(me.virtual_ipv4));
  if (me.stun_info) {
    out += fmt::format("  nat:       udp {}, tcp {}\n", nat_text(me.stun_info->udp_nat_type),
                       nat_text(me.stun_info->tcp_nat_type));
  }
  std::vector<std::string> listeners;
  for (const auto& l : me.listeners) listeners.push_back(l.url);
  out += fmt::format("  listeners: {}\n", joined(listeners));
  if (!info.dev_name.empty()) out += fmt::format("  adapter:   {}\n", info.dev_name);
  for (const auto& c : info.address_conflicts) {
    out += fmt::format("  warning:   address {} is also announced by {} (peer id {})\n", c.address,
                       c.hostname.empty() ? "?" : c.hostname, c.peer_id);
  }
  if (info.error_msg) out += fmt::format("  error:     {}\n", *info.error_msg);
  for (const auto& pair : info.peer_route_pairs) {
    const PeerLine l = peer_line(info, pair);
    out += fmt::format("\npeer {} {}\n", l.peer_id, l.hostname);
    out += fmt::format("  address:   {}\n", l.address);
    out += fmt::format("  path:      {}\n", l.path);
    if (l.tunnel != "-") out += fmt::format("  tunnel:    {}\n", l.tunnel);
    out += fmt::format("  latency:   {}\n", l.latency);
    out += fmt::format("  nat:       {}\n", l.nat);
    if (!l.subnets.empty()) out += fmt::format("  subnets:   {}\n", joined(l.subnets));
  }
  if (info.peer_route_pairs.empty()) out += "\nno peers\n";
  return out;
}

std::string render_peers(const pbm::NetworkInstanceRunningInfo& info) {
  std::string out = fmt::format("{:<11} {:<16} {:<18} {:<28} {:<10} {}\n", "PEER", "HOSTNAME", "ADDRESS", "PATH",
                                "LATENCY", "NAT");
  for (const auto& pair : info.peer_route_pairs) {
    const PeerLine l = peer_line(info, pair);
    const std::string path = l.tunnel == "-" ? l.path : l.path + " " + l.tunnel;
    out += fmt::format("{:<11} {:<16} {:<18} {:<28} {:<10} {}\n", l.peer_id, l.hostname, l.address, path, l.latency,
                       l.nat);
  }
  return out;
}

std::string render_routes(const pbm::NetworkInstanceRunningInfo& info) {
  std::string out = fmt::format("{:<11} {:<16} {:<18} {:<11} {:<5} {:<8} {}\n", "PEER", "HOSTNAME", "ADDRESS",
                                "NEXT HOP", "COST", "LATENCY", "SUBNETS");
  for (const auto& r : info.routes) {
    out += fmt::format("{:<11} {:<16} {:<18} {:<11} {:<5} {:<8} {}\n", r.peer_id, r.hostname.empty() ? "-" : r.hostname,
                       ipv4_text(r.ipv4_addr), r.next_hop_peer_id, r.cost,
                       r.path_latency > 0 ? ms_text(r.path_latency) : "-", joined(r.proxy_cidrs));
  }
  return out;
}

}  // namespace tessarin::api
