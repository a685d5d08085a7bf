#include "connector/peer_host.h"

#include "base/log.h"
#include "peers/manager/peer_manager.h"

TESSARIN_LOGGER("tessarin::peers::peer_manager")

// g++ 12 misreports Asio's coroutine frame allocator as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tessarin::connector {

uint32_t PeerManagerHost::my_peer_id() const { return pm_->my_peer_id(); }

boost::asio::awaitable<peers::CoreResult<std::pair<uint32_t, peers::ConnId>>> PeerManagerHost::add_client_tunnel(
    tunnel::TunnelPtr tunnel, std::optional<uint32_t> expected_peer_id, bool is_directly_connected) {
  return pm_->add_client_tunnel(std::move(tunnel), expected_peer_id, is_directly_connected);
}

bool PeerManagerHost::is_client_url_alive(const Url& url) const {
  if (pm_->peer_map().is_client_url_alive(url)) return true;
  auto fc = pm_->foreign_client_peer_map();
  return fc && fc->is_client_url_alive(url);
}

std::vector<boost::asio::ip::address> PeerManagerHost::seen_addrs(uint32_t peer_id) const {
  std::vector<boost::asio::ip::address> out;
  auto conns = pm_->peer_map().list_peer_conns(peer_id);
  if (!conns) return out;
  for (const auto& c : *conns) {
    if (c.is_closed || !c.tunnel) continue;
    for (const auto& url : {c.tunnel->remote_addr, c.tunnel->resolved_remote_addr})
      if (auto ip = url ? url->ip() : std::nullopt) out.push_back(*ip);
  }
  return out;
}

// A relay of another network that this node is connected to sits in the
// foreign-network client's map: it is as directly connected as a member.
bool PeerManagerHost::has_direct_conn(uint32_t peer_id) const { return pm_->has_direct_conn(peer_id); }

namespace {
// `close` on the peer in the node's own map, else in the foreign-network
// client's.
peers::CoreResult<void> close_in_maps(peers::PeerManager& pm, uint32_t peer_id,
                                      peers::CoreResult<void> (peers::Peer::*close)(const peers::ConnId&),
                                      const peers::ConnId& conn) {
  peers::CoreResult<void> r = peers::core_error({peers::CoreErrorKind::NotFound, ""});
  if (auto peer = pm.peer_map().get_peer_by_id(peer_id)) r = (*peer.*close)(conn);
  logger().info("close_peer_conn in peer map: {}", r ? std::string("Ok(())") : "Err(" + r.error().to_string() + ")");
  auto fc = pm.foreign_client_peer_map();
  if (!r && r.error().kind() == peers::CoreErrorKind::NotFound && fc) {
    if (auto peer = fc->get_peer_by_id(peer_id)) r = (*peer.*close)(conn);
    logger().info("close_peer_conn in foreign network client: {}",
                  r ? std::string("Ok(())") : "Err(" + r.error().to_string() + ")");
  }
  return r;
}
}  // namespace

boost::asio::awaitable<peers::CoreResult<void>> PeerManagerHost::close_peer_conn(uint32_t peer_id, peers::ConnId conn) {
  co_return close_in_maps(*pm_, peer_id, &peers::Peer::close_peer_conn, conn);
}

boost::asio::awaitable<peers::CoreResult<void>> PeerManagerHost::reset_peer_conn(uint32_t peer_id, peers::ConnId conn) {
  co_return close_in_maps(*pm_, peer_id, &peers::Peer::reset_peer_conn, conn);
}

std::vector<peers::StuckClientConn> PeerManagerHost::stuck_client_conns() const {
  auto out = pm_->peer_map().stuck_client_conns();
  if (auto fc = pm_->foreign_client_peer_map()) {
    auto more = fc->stuck_client_conns();
    out.insert(out.end(), more.begin(), more.end());
  }
  return out;
}

std::vector<peers::RouteEntry> PeerManagerHost::list_routes() const {
  return hooks_.list_routes ? hooks_.list_routes() : std::vector<peers::RouteEntry>{};
}

std::optional<async::TimePoint> PeerManagerHost::p2p_demand(uint32_t peer_id) const {
  return hooks_.p2p_demand ? hooks_.p2p_demand(peer_id) : std::nullopt;
}

std::optional<rpc::RpcClientStub> PeerManagerHost::rpc_stub(uint32_t peer_id, const std::string& domain) {
  return hooks_.rpc_stub ? hooks_.rpc_stub(peer_id, domain) : std::nullopt;
}

std::optional<uint32_t> PeerManagerHost::peer_info_version(uint32_t peer_id) const {
  return hooks_.peer_info_version ? hooks_.peer_info_version(peer_id) : std::nullopt;
}

}  // namespace tessarin::connector
