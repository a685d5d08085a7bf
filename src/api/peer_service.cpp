#include "api/peer_service.h"

#include <algorithm>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>

#include "api/texts.h"
#include "async/wall_clock.h"
#include "instance/instance_api.h"
#include "node/global_ctx.h"
#include "node/local_addrs.h"
#include "peers/foreign/foreign_network_manager.h"
#include "peers/manager/peer_manager.h"
#include "proto/convert.h"
#include "proto/text_util.h"
#include "route/peer_route.h"

namespace tessarin::api {
namespace {

struct Locked {
  std::shared_ptr<peers::PeerManager> pm;
  std::shared_ptr<route::PeerRoute> route;
  std::shared_ptr<peers::ForeignNetworkManager> foreign;
  std::shared_ptr<node::GlobalCtx> ctx;
};

RpcResult<Locked> lock(const PeerParts& p) {
  Locked l{p.pm.lock(), p.route.lock(), p.foreign.lock(), p.ctx.lock()};
  if (!l.pm || !l.route || !l.foreign || !l.ctx) return execution_error(kPeerManagerGone);
  return l;
}

std::vector<pbi::PeerConnInfo> conns_to_pb(const std::vector<peers::PeerConnInfo>& conns) {
  std::vector<pbi::PeerConnInfo> out;
  out.reserve(conns.size());
  for (const auto& c : conns) out.push_back(c.to_pb());
  return out;
}

// The own peer map's ids, then those of the relay's map that hosts this
// network for us; an id both hold is listed twice.
std::vector<pbi::PeerInfo> list_peer_infos(peers::PeerManager& pm) {
  auto& own = pm.peer_map();
  auto client = pm.foreign_client_peer_map();
  std::vector<uint32_t> ids = own.list_peers();
  if (client) {
    auto more = client->list_peers();
    ids.insert(ids.end(), more.begin(), more.end());
  }
  std::vector<pbi::PeerInfo> out;
  out.reserve(ids.size());
  for (uint32_t id : ids) {
    pbi::PeerInfo info;
    info.peer_id = id;
    if (auto peer = own.get_peer_by_id(id)) {
      info.default_conn_id = proto::uuid_to_pb(peer->default_conn_id());
      for (const auto& c : peer->get_directly_connections()) info.directly_connected_conns.push_back(proto::uuid_to_pb(c));
    }
    auto conns = own.list_peer_conns(id);
    if (!conns && client) conns = client->list_peer_conns(id);
    if (conns) info.conns = conns_to_pb(*conns);
    out.push_back(std::move(info));
  }
  return out;
}

pbi::Route route_to_pb(const peers::RouteEntry& r) {
  pbi::Route out;
  out.peer_id = r.peer_id;
  if (r.ipv4_addr) out.ipv4_addr = proto::ipv4_inet_to_pb(*r.ipv4_addr);
  out.next_hop_peer_id = r.next_hop_peer_id;
  out.cost = r.cost;
  out.path_latency = r.path_latency;
  out.proxy_cidrs = r.proxy_cidrs;
  out.hostname = r.hostname;
  pb::common::StunInfo stun;
  stun.udp_nat_type = static_cast<decltype(stun.udp_nat_type)>(r.udp_nat_type);
  stun.tcp_nat_type = static_cast<decltype(stun.tcp_nat_type)>(r.tcp_nat_type);
  out.stun_info = stun;
  out.inst_id = r.inst_id;
  out.version = r.version;
  out.feature_flag = r.feature_flag;
  out.next_hop_peer_id_latency_first = r.next_hop_peer_id_latency_first;
  out.cost_latency_first = r.cost_latency_first;
  out.path_latency_latency_first = r.path_latency_latency_first;
  out.ipv6_addr = r.ipv6_addr;
  out.public_ipv6_addr = r.ipv6_public_addr_lease;
  return out;
}

int32_t key_source(const std::string& source) {
  return static_cast<int32_t>(source == "OspfCredential" ? pbi::TrustedKeySource::OspfCredential
                                                          : pbi::TrustedKeySource::OspfNode);
}

// The keys of `network` that have not expired, ordered by their bytes.
std::vector<pbi::TrustedKeyInfoPb> trusted_keys(const node::GlobalCtx& ctx, const std::string& network, int64_t now) {
  std::vector<pbi::TrustedKeyInfoPb> out;
  auto table = ctx.trusted_keys().get(network);
  if (!table) return out;
  for (const auto& [key, info] : *table) {  // a std::map: already in byte order
    if (info.expired(now)) continue;
    pbi::TrustedKeyInfoPb k;
    k.pubkey = key;
    k.source = key_source(info.source);
    k.expiry_unix = info.expiry_unix;
    out.push_back(std::move(k));
  }
  return out;
}

int64_t unix_now(const node::GlobalCtx& ctx) {
  return async::unix_seconds(*ctx.clock());
}

pb::peer_rpc::GetIpListResponse ip_list_to_pb(const node::IpList& list) {
  pb::peer_rpc::GetIpListResponse out;
  if (list.public_ipv4) out.public_ipv4 = proto::ipv4_addr_to_pb(*list.public_ipv4);
  for (const auto& a : list.interface_ipv4s) out.interface_ipv4s.push_back(proto::ipv4_addr_to_pb(a));
  if (list.public_ipv6) out.public_ipv6 = proto::ipv6_addr_to_pb(*list.public_ipv6);
  for (const auto& a : list.interface_ipv6s) out.interface_ipv6s.push_back(proto::ipv6_addr_to_pb(a));
  for (const auto& text : list.listeners) out.listeners.push_back(pb::common::Url{.url = text});
  return out;
}

asio::awaitable<pbi::NodeInfo> node_info(const Locked& l) {
  const auto& ctx = *l.ctx;
  const auto& cfg = ctx.config();
  pbi::NodeInfo info;
  info.peer_id = l.pm->my_peer_id();
  if (auto v4 = ctx.get_ipv4()) info.ipv4_addr = ipv4_inet_text(*v4);
  for (const auto& p : cfg.get_proxy_cidrs()) {
    std::string text = ipv4_inet_text(p.cidr);
    if (p.mapped_cidr) text += "->" + ipv4_inet_text(*p.mapped_cidr);
    info.proxy_cidrs.push_back(std::move(text));
  }
  info.hostname = ctx.get_hostname();
  if (auto stun = ctx.get_stun_info_collector()) info.stun_info = stun->get_stun_info();
  else info.stun_info.emplace();
  info.inst_id = boost::uuids::to_string(cfg.get_id());
  for (const auto& u : ctx.get_running_listeners()) info.listeners.push_back(u.str());
  info.config = cfg.dump_redacted();
  info.version = std::string(instance::kVersionText);
  info.feature_flag = ctx.get_feature_flags();
  node::IpList ips;
  if (auto collector = ctx.get_ip_collector()) ips = co_await collector->collect_ip_addrs();
  info.ip_list = ip_list_to_pb(ips);
  if (auto pub = l.route->get_my_public_ipv6_addr()) info.public_ipv6_addr = proto::ipv6_inet_to_pb(*pub);
  if (auto pre = ctx.get_ipv6_public_addr_prefix()) info.ipv6_public_addr_prefix = proto::ipv6_inet_to_pb(*pre);
  co_return info;
}

}  // namespace

std::string ipv4_inet_text(const boost::asio::ip::network_v4& n) {
  if (n.prefix_length() == 32) return n.address().to_string();
  return fmt::format("{}/{}", n.address().to_string(), n.prefix_length());
}

// Every method begins the same way: on the node, the parts are upgraded;
// once the peer manager is gone the call fails with its text.
template <class T, class F>
Call<T> PeerApiService::run(BaseController ctrl, F work) {
  return run_locked<T>(link_, std::move(ctrl), kPeerManagerGone, [parts = parts_] { return lock(parts); },
                       std::move(work));
}

Call<pbi::ListPeerResponse> PeerApiService::list_peer(BaseController ctrl, pbi::ListPeerRequest) {
  return run<pbi::ListPeerResponse>(ctrl, [](Locked l) -> Call<pbi::ListPeerResponse> {
    pbi::ListPeerResponse out;
    out.peer_infos = list_peer_infos(*l.pm);
    co_return out;
  });
}

Call<pbi::ListPublicIpv6InfoResponse> PeerApiService::list_public_ipv6_info(BaseController ctrl,
                                                                           pbi::ListPublicIpv6InfoRequest) {
  // This node never holds the provider role: no prefix and no leases.
  return run<pbi::ListPublicIpv6InfoResponse>(ctrl, [](Locked) -> Call<pbi::ListPublicIpv6InfoResponse> {
    co_return pbi::ListPublicIpv6InfoResponse{};
  });
}

Call<pbi::ListRouteResponse> PeerApiService::list_route(BaseController ctrl, pbi::ListRouteRequest) {
  return run<pbi::ListRouteResponse>(ctrl, [](Locked l) -> Call<pbi::ListRouteResponse> {
    pbi::ListRouteResponse out;
    for (const auto& r : l.route->list_routes()) out.routes.push_back(route_to_pb(r));
    co_return out;
  });
}

Call<pbi::DumpRouteResponse> PeerApiService::dump_route(BaseController ctrl, pbi::DumpRouteRequest) {
  return run<pbi::DumpRouteResponse>(ctrl, [](Locked l) -> Call<pbi::DumpRouteResponse> {
    co_return pbi::DumpRouteResponse{.result = l.route->dump()};
  });
}

Call<pbi::ListForeignNetworkResponse> PeerApiService::list_foreign_network(BaseController ctrl,
                                                                          pbi::ListForeignNetworkRequest req) {
  const bool include_keys = req.include_trusted_keys;
  return run<pbi::ListForeignNetworkResponse>(ctrl, [include_keys](Locked l) -> Call<pbi::ListForeignNetworkResponse> {
    pbi::ListForeignNetworkResponse out;
    // The names first: no entry is held while another is visited. One
    // network per name (the listing is keyed by it): the announced one.
    std::vector<std::string> names;
    for (const auto& n : l.foreign->list_foreign_networks())
      if (n.announced) names.push_back(n.name);
    const int64_t now = unix_now(*l.ctx);
    for (const auto& name : names) {
      auto entry = l.foreign->get_entry(name);
      if (!entry) continue;
      pbi::ForeignNetworkEntryPb e;
      // The digest identifies the hosted network's secret: it stays here.
      e.my_peer_id_for_this_network = entry->my_peer_id();
      if (include_keys) e.trusted_keys = trusted_keys(*entry->ctx(), name, now);
      const auto& map = *entry->peer_map();
      for (uint32_t id : map.list_peers()) {
        pbi::PeerInfo p;
        p.peer_id = id;
        if (auto conns = map.list_peer_conns(id)) p.conns = conns_to_pb(*conns);
        e.peers.push_back(std::move(p));
      }
      out.foreign_networks.insert_or_assign(name, std::move(e));
    }
    co_return out;
  });
}

Call<pbi::ListGlobalForeignNetworkResponse> PeerApiService::list_global_foreign_network(
    BaseController ctrl, pbi::ListGlobalForeignNetworkRequest) {
  return run<pbi::ListGlobalForeignNetworkResponse>(ctrl, [](Locked l) -> Call<pbi::ListGlobalForeignNetworkResponse> {
    pbi::ListGlobalForeignNetworkResponse out;
    for (const auto& item : l.route->list_foreign_network_infos().infos) {
      if (!item.key || !item.value) continue;
      pbi::ListGlobalForeignNetworkResponse_ForeignNetworks_OneForeignNetwork one;
      one.network_name = item.key->network_name;
      one.peer_ids = item.value->foreign_peer_ids;
      if (item.value->last_update) {
        one.last_updated = proto::text::timestamp_text(item.value->last_update->seconds, item.value->last_update->nanos);
      }
      one.version = item.value->version;
      out.foreign_networks[item.key->peer_id].foreign_networks.push_back(std::move(one));
    }
    co_return out;
  });
}

Call<pbi::ShowNodeInfoResponse> PeerApiService::show_node_info(BaseController ctrl, pbi::ShowNodeInfoRequest) {
  return run<pbi::ShowNodeInfoResponse>(ctrl, [](Locked l) -> Call<pbi::ShowNodeInfoResponse> {
    auto info = co_await node_info(l);
    co_return pbi::ShowNodeInfoResponse{.node_info = std::move(info)};
  });
}

Call<pbi::GetForeignNetworkSummaryResponse> PeerApiService::get_foreign_network_summary(
    BaseController ctrl, pbi::GetForeignNetworkSummaryRequest) {
  return run<pbi::GetForeignNetworkSummaryResponse>(ctrl, [](Locked l) -> Call<pbi::GetForeignNetworkSummaryResponse> {
    co_return pbi::GetForeignNetworkSummaryResponse{.summary = l.route->get_foreign_network_summary()};
  });
}

}  // namespace tessarin::api
