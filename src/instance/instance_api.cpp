#include "instance/instance_api.h"

#include <boost/uuid/uuid_io.hpp>

#include "instance/config_patch.h"
#include "instance/instance.h"
#include "node/config_export.h"
#include "proto/convert.h"
#include "route/peer_route.h"

namespace tessarin::instance {
namespace asio = boost::asio;
namespace pbi = pb::api::instance;

namespace {

std::vector<pbi::PeerInfo> peer_infos(const peers::PeerMap& map) {
  std::vector<pbi::PeerInfo> out;
  for (uint32_t id : map.list_peers()) {
    auto peer = map.get_peer_by_id(id);
    if (!peer) continue;
    pbi::PeerInfo info;
    info.peer_id = id;
    for (const auto& c : peer->list_peer_conns()) info.conns.push_back(c.to_pb());
    if (!info.conns.empty()) info.default_conn_id = proto::uuid_to_pb(peer->default_conn_id());
    for (const auto& c : peer->get_directly_connections()) info.directly_connected_conns.push_back(proto::uuid_to_pb(c));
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

}  // namespace

Result<std::shared_ptr<Instance>> InstanceApi::lock() const {
  auto inst = inst_.lock();
  if (!inst) return make_error(std::string(node::kGlobalCtxGoneText));
  return inst;
}

asio::awaitable<Result<pbi::ListPeerResponse>> InstanceApi::list_peer() {
  auto inst = lock();
  if (!inst) co_return std::unexpected(inst.error());
  auto& map = (*inst)->peer_manager()->peer_map();
  pbi::ListPeerResponse out;
  out.peer_infos = peer_infos(map);
  co_return out;
}

asio::awaitable<Result<pbi::ListForeignNetworkResponse>> InstanceApi::list_foreign_network() {
  auto inst = lock();
  if (!inst) co_return std::unexpected(inst.error());
  pbi::ListForeignNetworkResponse out;
  const auto& manager = (*inst)->foreign_network_manager();
  for (const auto& n : manager->list_foreign_networks()) {
    auto entry = manager->get_entry(n.name);
    if (!entry) continue;
    pbi::ForeignNetworkEntryPb e;
    e.peers = peer_infos(*entry->peer_map());
    e.network_secret_digest = n.network_secret_digest;
    e.my_peer_id_for_this_network = n.my_peer_id;
    out.foreign_networks.emplace(n.name, std::move(e));
  }
  co_return out;
}

asio::awaitable<Result<pbi::ShowNodeInfoResponse>> InstanceApi::show_node_info() {
  auto inst = lock();
  if (!inst) co_return std::unexpected(inst.error());
  const auto& ctx = (*inst)->global_ctx();
  pbi::NodeInfo info;
  info.peer_id = (*inst)->my_peer_id();
  if (auto v4 = ctx->get_ipv4()) info.ipv4_addr = v4->to_string();
  for (const auto& p : ctx->config().get_proxy_cidrs()) info.proxy_cidrs.push_back(p.cidr.to_string());
  info.hostname = ctx->get_hostname();
  info.stun_info = ctx->get_stun_info_collector()->get_stun_info();
  info.inst_id = boost::uuids::to_string(ctx->get_id());
  for (const auto& l : ctx->get_running_listeners()) info.listeners.push_back(l.str());
  info.version = std::string(kVersionText);
  info.feature_flag = ctx->get_feature_flags();
  if (auto pub = ctx->get_public_ipv6_addr()) info.public_ipv6_addr = proto::ipv6_inet_to_pb(*pub);
  if (auto pre = ctx->get_ipv6_public_addr_prefix()) info.ipv6_public_addr_prefix = proto::ipv6_inet_to_pb(*pre);
  co_return pbi::ShowNodeInfoResponse{.node_info = std::move(info)};
}

asio::awaitable<Result<pbi::ListRouteResponse>> InstanceApi::list_route() {
  auto inst = lock();
  if (!inst) co_return std::unexpected(inst.error());
  pbi::ListRouteResponse out;
  for (const auto& r : (*inst)->route()->list_routes()) out.routes.push_back(route_to_pb(r));
  co_return out;
}

asio::awaitable<Result<pbi::GetForeignNetworkSummaryResponse>> InstanceApi::get_foreign_network_summary() {
  auto inst = lock();
  if (!inst) co_return std::unexpected(inst.error());
  co_return pbi::GetForeignNetworkSummaryResponse{.summary = (*inst)->route()->get_foreign_network_summary()};
}

asio::awaitable<Result<pbi::GetVpnPortalInfoResponse>> InstanceApi::get_vpn_portal_info() {
  auto inst = lock();
  if (!inst) co_return std::unexpected(inst.error());
  // The node has no VPN portal: the null one, named "null", with no clients.
  co_return pbi::GetVpnPortalInfoResponse{
      .vpn_portal_info = pbi::VpnPortalInfo{.vpn_type = "null", .client_config = "", .connected_clients = {}}};
}

asio::awaitable<Result<pb::api::config::GetConfigResponse>> InstanceApi::get_config() {
  auto inst = lock();
  if (!inst) co_return std::unexpected(inst.error());
  auto cfg = node::get_config(std::weak_ptr((*inst)->global_ctx()));
  if (!cfg) co_return std::unexpected(cfg.error());
  co_return pb::api::config::GetConfigResponse{.config = std::move(*cfg)};
}

asio::awaitable<Result<pb::api::config::PatchConfigResponse>> InstanceApi::patch_config(
    pb::api::config::PatchConfigRequest request) {
  if (!request.patch) co_return pb::api::config::PatchConfigResponse{};
  auto inst = lock();
  if (!inst) co_return std::unexpected(inst.error());
  // One patch at a time: a second one sees the first one's outcome.
  auto guard = co_await (*inst)->patch_mutex().lock();
  auto r = co_await apply_config_patch(**inst, *request.patch);
  if (!r) co_return std::unexpected(r.error());
  co_return pb::api::config::PatchConfigResponse{};
}

asio::awaitable<Result<pbi::ListConnectorResponse>> InstanceApi::list_connector() {
  auto inst = lock();
  if (!inst) co_return std::unexpected(inst.error());
  pbi::ListConnectorResponse out;
  for (const auto& c : co_await (*inst)->connectors()->list_connectors()) {
    const int status = c.status == "Connected" ? 0 : c.status == "Disconnected" ? 1 : 2;
    out.connectors.push_back(pbi::Connector{.url = proto::url_to_pb(c.url),
                                            .status = static_cast<decltype(pbi::Connector{}.status)>(status)});
  }
  co_return out;
}

}  // namespace tessarin::instance
